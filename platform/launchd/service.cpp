#include "platform/launchd/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"

extern char** environ;

namespace tarvelon::platform::launchd {

namespace fnd = foundation;

namespace {

// The system's text for an errno in Go's lower-case form ("no such file or directory").
std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string ownExecutable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

void appendString(std::string& out, const char* indent, const std::string& value) {
    out += indent;
    out += "<string>" + escapeHTML(value) + "</string>\n";
}

void appendKey(std::string& out, const std::string& key) { out += "    <key>" + escapeHTML(key) + "</key>\n"; }

void appendBool(std::string& out, const std::string& key, bool value) {
    appendKey(out, key);
    out += value ? "    <true/>\n" : "    <false/>\n";
}

// The pipe the termination handlers write to while `Run` waits.
std::atomic<int> stopPipeWriter{-1};

extern "C" void onStopSignal(int signal) {
    const int saved = errno;
    const int writer = stopPipeWriter.load();
    if (writer >= 0) {
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(writer, &byte, 1);
    }
    errno = saved;
}

}  // namespace

std::string escapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\0':
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string standardPropertyList(const PropertyListContext& context) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    appendKey(out, "Label");
    appendString(out, "    ", context.Name);
    appendKey(out, "ProgramArguments");
    out += "    <array>\n";
    appendString(out, "        ", context.Path);
    for (const auto& argument : context.Arguments) appendString(out, "        ", argument);
    out += "    </array>\n";
    if (!context.UserName.empty()) {
        appendKey(out, "UserName");
        appendString(out, "    ", context.UserName);
    }
    if (!context.RootDirectory.empty()) {
        appendKey(out, "RootDirectory");
        appendString(out, "    ", context.RootDirectory);
    }
    if (!context.WorkingDirectory.empty()) {
        appendKey(out, "WorkingDirectory");
        appendString(out, "    ", context.WorkingDirectory);
    }
    appendBool(out, "SessionCreate", context.SessionCreate);
    appendBool(out, "KeepAlive", context.KeepAlive);
    appendBool(out, "RunAtLoad", context.RunAtLoad);
    appendBool(out, "Disabled", false);
    const std::string logPath = context.WorkingDirectory + "/" + context.Name + ".log";
    appendKey(out, "StandardOutPath");
    appendString(out, "    ", logPath);
    appendKey(out, "StandardErrorPath");
    appendString(out, "    ", logPath);
    out += "</dict>\n</plist>\n";
    return out;
}

LaunchdService::LaunchdService(ServiceDefinition definition, ServiceProgram program)
    : definition_(std::move(definition)), program_(std::move(program)) {}

std::string LaunchdService::String() const {
    return definition_.DisplayName.empty() ? definition_.Name : definition_.DisplayName;
}

std::string LaunchdService::ConfigPath() const {
    return fnd::rootedPath("/Library/LaunchDaemons/" + definition_.Name + ".plist");
}

std::string LaunchdService::propertyList() const {
    PropertyListContext context;
    context.Name = definition_.Name;
    context.Path = definition_.Executable.empty() ? ownExecutable() : definition_.Executable;
    context.Arguments = definition_.Arguments;
    context.UserName = definition_.UserName;
    context.RootDirectory = definition_.RootDirectory;
    context.WorkingDirectory = definition_.WorkingDirectory;
    context.SessionCreate = definition_.SessionCreate;
    context.KeepAlive = definition_.KeepAlive;
    context.RunAtLoad = definition_.RunAtLoad;
    return definition_.LaunchdConfig ? definition_.LaunchdConfig(context) : standardPropertyList(context);
}

std::optional<std::string> LaunchdService::Install() const {
    const std::string path = ConfigPath();
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0) return "Init already exists: " + path;
    const std::string folder = fnd::parentPath(path);
    try {
        fnd::createDirectories(folder);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    // Root writes a fresh file beside the target and moves it into place without replacing
    // anything, so neither a link planted at the path nor a file that appeared meanwhile is written
    // through or replaced.
    std::string temporary = folder + "/." + definition_.Name + ".plist.XXXXXX";
    fnd::FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) return "open " + temporary + ": " + errnoText(errno);
    const std::string bytes = propertyList();
    auto fail = [&](const std::string& operation, int error) -> std::optional<std::string> {
        ::unlink(temporary.c_str());
        return operation + " " + temporary + ": " + errnoText(error);
    };
    if (::fchmod(file.get(), 0644) != 0) return fail("chmod", errno);
    if (const auto outcome = fnd::writeFully(file.get(), bytes); !outcome) return fail("write", outcome.error);
    if (::fsync(file.get()) != 0) return fail("sync", errno);
    file = fnd::FileDescriptor();
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        if (error == EEXIST) return "Init already exists: " + path;
        return "rename " + temporary + " " + path + ": " + errnoText(error);
    }
    fnd::FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return std::nullopt;
}

std::optional<std::string> LaunchdService::Uninstall() const {
    (void)Stop();
    const std::string path = ConfigPath();
    if (::unlink(path.c_str()) != 0) return "remove " + path + ": " + errnoText(errno);
    return std::nullopt;
}

std::optional<std::string> LaunchdService::Start() const { return runLaunchctlTool({"load", ConfigPath()}); }

std::optional<std::string> LaunchdService::Stop() const { return runLaunchctlTool({"unload", ConfigPath()}); }

std::optional<std::string> LaunchdService::Restart() const {
    if (auto failure = Stop()) return failure;
    std::this_thread::sleep_for(kRestartPause);
    return Start();
}

std::optional<std::string> LaunchdService::Run() const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + errnoText(errno);
    fnd::FileDescriptor reader(fds[0]);
    fnd::FileDescriptor writer(fds[1]);
    stopPipeWriter.store(writer.get());
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previousTerm {};
    struct sigaction previousInt {};
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGINT, &action, &previousInt);
    auto restore = [&] {
        ::sigaction(SIGTERM, &previousTerm, nullptr);
        ::sigaction(SIGINT, &previousInt, nullptr);
        stopPipeWriter.store(-1);
    };

    if (program_.Start) {
        if (auto failure = program_.Start()) {
            restore();
            return failure;
        }
    }
    char byte = 0;
    while (::read(reader.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // The stop signal may come twice (launchd's or a terminal's to the whole group, and a parent
    // passing its own on): the second must not end the process with the default action before the
    // stop hook has run, so the handler stays until then.
    std::optional<std::string> stopped;
    if (program_.Stop) stopped = program_.Stop();
    restore();
    return stopped;
}

std::optional<std::string> LaunchdService::Control(const std::string& action) const {
    std::optional<std::string> failure;
    if (action == "install") {
        failure = Install();
    } else if (action == "uninstall") {
        failure = Uninstall();
    } else if (action == "start") {
        failure = Start();
    } else if (action == "stop") {
        failure = Stop();
    } else if (action == "restart") {
        failure = Restart();
    } else {
        return "Unknown action " + action;
    }
    if (!failure) return std::nullopt;
    return "Failed to " + action + " " + String() + ": " + *failure;
}

std::optional<std::string> runLaunchctlTool(const std::vector<std::string>& arguments) {
    std::string commandLine = "launchctl";
    for (const auto& argument : arguments) commandLine += " " + argument;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return commandLine + ": " + errnoText(errno);
    fnd::FileDescriptor reader(fds[0]);
    fnd::FileDescriptor writer(fds[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDERR_FILENO);
    std::vector<std::string> storage{"launchctl"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "launchctl", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    writer = fnd::FileDescriptor();
    if (spawned != 0) return commandLine + ": " + errnoText(spawned);

    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < 64 * 1024) output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string cause;
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        cause = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        cause = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    } else {
        cause = "unknown status";
    }
    const std::string message = trimmed(output);
    return commandLine + ": " + cause + (message.empty() ? "" : ": " + message);
}

}  // namespace tarvelon::platform::launchd
