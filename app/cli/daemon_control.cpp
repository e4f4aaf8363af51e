#include "app/cli/daemon_control.h"

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "app/cli/command_errors.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/uuid.h"

extern char** environ;

namespace tarvelon::app {

namespace fnd = tarvelon::platform::foundation;

namespace {

using PlistPointer = std::unique_ptr<void, void (*)(plist_t)>;

// The file's root dictionary, or none when it cannot be read or parsed or has another root.
PlistPointer readDictionary(const std::string& path) {
    PlistPointer none(nullptr, plist_free);
    std::string bytes;
    try {
        bytes = fnd::readFile(path);
    } catch (const std::exception&) {
        return none;
    }
    if (bytes.empty() || bytes.size() > UINT32_MAX) return none;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPointer owned(root, plist_free);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return none;
    return owned;
}

bool equalNodes(plist_t left, plist_t right);

bool equalDictionaries(plist_t left, plist_t right) {
    if (plist_dict_get_size(left) != plist_dict_get_size(right)) return false;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(left, &iterator);
    bool equal = true;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(left, iterator, &key, &value);
        if (key == nullptr) break;
        const plist_t other = plist_dict_get_item(right, key);
        std::free(key);
        if (other == nullptr || !equalNodes(value, other)) {
            equal = false;
            break;
        }
    }
    std::free(iterator);
    return equal;
}

bool equalNodes(plist_t left, plist_t right) {
    const plist_type type = plist_get_node_type(left);
    if (type != plist_get_node_type(right)) return false;
    switch (type) {
        case PLIST_DICT:
            return equalDictionaries(left, right);
        case PLIST_ARRAY: {
            const uint32_t size = plist_array_get_size(left);
            if (size != plist_array_get_size(right)) return false;
            for (uint32_t i = 0; i < size; ++i) {
                if (!equalNodes(plist_array_get_item(left, i), plist_array_get_item(right, i))) return false;
            }
            return true;
        }
        default:
            return plist_compare_node_value(left, right) != 0;
    }
}

// The installed file's group: "wheel" where it exists; Debian has none, and gid 0 is its
// counterpart there.
gid_t wheelGroup() {
    if (const group* wheel = ::getgrnam("wheel")) return wheel->gr_gid;
    return 0;
}

// Writes the bundle's bytes to a new file beside the installed path with its final owner and
// mode, then renames it into place: nothing is ever written through a link at the installed path.
void placeInstalledFile(const std::string& bytes) {
    const std::string& target = installedDaemonPlistPath();
    const std::string temporary =
        fnd::parentPath(target) + "/.com.tarvelon.daemon.plist." + fnd::makeUUIDString() + ".tmp";
    fnd::FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw fnd::FileError(errno, "create", temporary);
    auto fail = [&](const char* operation) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw fnd::FileError(error, operation, target);
    };
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::write(file.get(), bytes.data() + offset, bytes.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        offset += static_cast<std::size_t>(written);
    }
    if (::fchown(file.get(), 0, wheelGroup()) != 0) fail("set the owner of");
    if (::fchmod(file.get(), 0644) != 0) fail("set the permissions of");
    if (::fsync(file.get()) != 0) fail("sync");
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("replace");
    fnd::FileDescriptor folder(::open(fnd::parentPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) ::fsync(folder.get());
}

}  // namespace

const std::string& bundleDaemonPlistPath() {
    static const std::string path =
        fnd::Bundle::main().contentsPath(std::string("Resources/") + kDaemonLabel + ".plist");
    return path;
}

const std::string& installedDaemonPlistPath() {
    static const std::string path = fnd::rootedPath(std::string("/Library/LaunchDaemons/") + kDaemonLabel + ".plist");
    return path;
}

void runLaunchctl(const std::vector<std::string>& arguments) {
    const std::string program = fnd::rootedPath("/bin/launchctl");
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "Unable to launch " + program);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Unable to wait for " + program);
    }
    const int termination = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    if (termination != 0) throw ExitStatusError(termination);
}

DaemonPlistState compareDaemonPlists(const std::string& installedPath, const std::string& bundlePath) {
    struct stat info {};
    if (::lstat(installedPath.c_str(), &info) != 0 && errno == ENOENT) return DaemonPlistState::notInstalled;
    const PlistPointer installed = readDictionary(installedPath);
    if (!installed) return DaemonPlistState::outdated;
    const PlistPointer bundled = readDictionary(bundlePath);
    if (!bundled) return DaemonPlistState::outdated;
    return equalNodes(installed.get(), bundled.get()) ? DaemonPlistState::current : DaemonPlistState::outdated;
}

DaemonPlistState isInstalledPlistCurrent() {
    return compareDaemonPlists(installedDaemonPlistPath(), bundleDaemonPlistPath());
}

void installDaemonPlist() {
    const DaemonPlistState state = isInstalledPlistCurrent();
    if (state == DaemonPlistState::current) return;
    // A bundle without its file is a broken installation: fail before touching the installed one.
    const std::string bytes = fnd::readFile(bundleDaemonPlistPath());
    placeInstalledFile(bytes);
    if (state == DaemonPlistState::outdated) restartDaemon();
}

void restartDaemon() {
    runLaunchctl({"bootout", "system", installedDaemonPlistPath()});
    const timespec pause{0, 500'000'000};
    timespec remaining{};
    timespec request = pause;
    while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
    runLaunchctl({"bootstrap", "system", installedDaemonPlistPath()});
}

void daemonInstall() {
    installDaemonPlist();
    try {
        runLaunchctl({"enable", kDaemonServiceTarget});
    } catch (const std::exception&) {
        // Enabling is best effort: the label may be enabled already.
    }
}

void daemonUninstall() {
    // The file only: a loaded service keeps running.
    fnd::removeItem(installedDaemonPlistPath());
}

void daemonStart() { runLaunchctl({"bootstrap", "system", installedDaemonPlistPath()}); }

void daemonStop() { runLaunchctl({"bootout", "system", installedDaemonPlistPath()}); }

void daemonRestart() { restartDaemon(); }

}  // namespace tarvelon::app
