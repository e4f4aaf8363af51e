#include "platform/workspace/workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/value.h"

extern char** environ;

namespace tarvelon::platform::workspace {

namespace fnd = tarvelon::platform::foundation;

namespace {

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

void openApplication(const std::string& bundlePath) {
    if (!fnd::isDirectory(bundlePath))
        throw WorkspaceError("The application \"" + bundlePath + "\" could not be found.");
    const fnd::Bundle bundle(bundlePath);
    const std::optional<std::string> executable = bundle.executablePath();
    if (!executable || ::access(executable->c_str(), X_OK) != 0) {
        throw WorkspaceError("The application \"" + bundlePath + "\" has no executable.");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                           0);
    }
    // Nothing of the caller but the streams above reaches the program.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv = {const_cast<char*>(executable->c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, executable->c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        throw WorkspaceError("The application \"" + bundlePath + "\" could not be launched: " + std::strerror(spawned));
    }
    // The application runs on its own; collect its end so that it leaves no zombie behind while
    // this process lives on.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void openURL(const std::string& url) {
    if (!startsWithIgnoringCase(url, "http://") && !startsWithIgnoringCase(url, "https://")) {
        throw WorkspaceError("Only http and https addresses can be opened: " + url);
    }
    const std::string path = openedURLsPath();
    fnd::createDirectories(fnd::parentPath(path));
    fnd::Value line = fnd::Value::object();
    line.set("url", fnd::Value(url));
    const std::string text = fnd::writeJSON(line) + "\n";
    fnd::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) throw fnd::FileError(errno, "open", path);
    // One write per line, so that lines of concurrent openers never interleave.
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw fnd::FileError(errno, "write", path);
    }
}

std::string openedURLsPath() { return fnd::rootedPath("/var/log/tarvelon/workspace-opened-urls.jsonl"); }

}  // namespace tarvelon::platform::workspace
