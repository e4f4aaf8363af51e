#include "platform/launchd/launchctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <variant>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::launchd {

namespace fnd = tarvelon::platform::foundation;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct Job {
    std::string label;
    std::vector<std::string> programArguments;
    std::vector<std::pair<std::string, std::string>> environment;
    // Empty: "/" and /dev/null, as launchd's defaults.
    std::string workingDirectory;
    std::string standardOutPath;
    std::string standardErrorPath;
};

struct Failure {
    int status;
    std::string detail;  // a line before launchctl's own text, when there is more to say
};

const char* errorText(int status) {
    switch (status) {
        case kStatusNotPermitted:
            return "Operation not permitted";
        case kStatusNoSuchFile:
            return "No such file or directory";
        case kStatusInputOutput:
            return "Input/output error";
        case kStatusAlreadyInProgress:
            return "Operation already in progress";
        case kStatusServiceNotFound:
            return "Could not find specified service";
        default:
            return "Unknown error";
    }
}

// A label names a file of the state folder: plain reverse-DNS characters only.
bool validLabel(const std::string& label) {
    if (label.empty() || label.size() > 200 || label[0] == '.') return false;
    for (char c : label) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
}

// Reads a launch-daemon property list; a missing file fails with ENOENT's status.
std::variant<Job, Failure> readJob(const std::string& path) {
    std::string bytes;
    try {
        bytes = fnd::readFile(path);
    } catch (const fnd::FileError& error) {
        if (error.errorNumber() == ENOENT) return Failure{kStatusNoSuchFile, {}};
        return Failure{kStatusInputOutput, path + ": " + error.what()};
    }
    fnd::Value plist;
    try {
        plist = fnd::parsePropertyList(bytes);
    } catch (const std::exception&) {
        return Failure{kStatusInputOutput, path + ": not a property list"};
    }
    if (!plist.isObject()) return Failure{kStatusInputOutput, path + ": not a dictionary"};
    Job job;
    const fnd::Value* label = plist.find("Label");
    if (label == nullptr || label->kind() != fnd::Value::Kind::string || !validLabel(label->asString())) {
        return Failure{kStatusInputOutput, path + ": missing or invalid Label"};
    }
    job.label = label->asString();
    const fnd::Value* arguments = plist.find("ProgramArguments");
    if (arguments != nullptr && arguments->isArray()) {
        for (const fnd::Value& argument : arguments->asArray()) {
            if (argument.kind() != fnd::Value::Kind::string) {
                return Failure{kStatusInputOutput, path + ": ProgramArguments holds a non-string"};
            }
            job.programArguments.push_back(argument.asString());
        }
    }
    if (job.programArguments.empty() || job.programArguments[0].empty() || job.programArguments[0][0] != '/') {
        return Failure{kStatusInputOutput, path + ": missing ProgramArguments"};
    }
    if (const fnd::Value* environment = plist.find("EnvironmentVariables"); environment && environment->isObject()) {
        for (const auto& [key, value] : environment->asObject()) {
            if (value.kind() == fnd::Value::Kind::string) job.environment.emplace_back(key, value.asString());
        }
    }
    for (const auto& [key, field] :
         {std::pair{"WorkingDirectory", &Job::workingDirectory}, std::pair{"StandardOutPath", &Job::standardOutPath},
          std::pair{"StandardErrorPath", &Job::standardErrorPath}}) {
        const fnd::Value* value = plist.find(key);
        if (value == nullptr) continue;
        if (value->kind() != fnd::Value::Kind::string || value->asString().empty() || value->asString()[0] != '/') {
            return Failure{kStatusInputOutput, path + ": " + key + " is not an absolute path"};
        }
        job.*field = value->asString();
    }
    return job;
}

std::string statePath(const std::string& root, const std::string& label) {
    return stateDirectory(root) + "/" + label + ".json";
}

// The process group of a loaded service, none when it is not loaded. A state file whose group has
// ended (the program exited on its own) no longer counts and is removed.
std::optional<int> loadedGroup(const std::string& root, const std::string& label) {
    const std::string path = statePath(root, label);
    std::optional<int> group;
    try {
        const fnd::Value state = fnd::parseJSON(fnd::readFile(path));
        if (const fnd::Value* pgid = state.find("pgid"); pgid && pgid->kind() == fnd::Value::Kind::integer) {
            group = static_cast<int>(pgid->asInteger());
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (group && *group > 1 && processGroupAlive(*group)) return group;
    try {
        fnd::removeItem(path);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<int> start(const std::string& root, const Job& job, std::string& problem) {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    // The programs of this domain belong to the machine under the root folder.
    if (!root.empty()) environment.push_back("TARVELON_ROOT=" + root);
    // A job's variable replaces a default of the same name, as launchd's does: with both entries
    // the program would read the first one and never see the job's value.
    for (const auto& [key, value] : job.environment) {
        const std::string prefix = key + "=";
        std::erase_if(environment, [&prefix](const std::string& entry) { return entry.starts_with(prefix); });
        environment.push_back(prefix + value);
    }
    std::vector<char*> argv;
    for (const std::string& argument : job.programArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The job's output files are appended to (made when missing), as launchd does.
    for (const auto& [stream, file] :
         {std::pair{STDOUT_FILENO, &job.standardOutPath}, std::pair{STDERR_FILENO, &job.standardErrorPath}}) {
        if (file->empty()) {
            ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
        } else {
            ::posix_spawn_file_actions_addopen(&actions, stream, file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
    }
    // Nothing of the caller but the streams above reaches the program.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    ::posix_spawn_file_actions_addchdir_np(&actions, job.workingDirectory.empty() ? "/" : job.workingDirectory.c_str());
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        problem = job.programArguments[0] + ": " + std::strerror(spawned);
        return std::nullopt;
    }
    // The program leads its own session and group; its end is collected by whoever adopts it.
    return pid;
}

// Waits until no process of the group lives, at most until the deadline.
bool waitForGroupEnd(int group, std::chrono::steady_clock::time_point deadline) {
    while (processGroupAlive(group)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// SIGTERM, then SIGKILL after the grace time; returns once the group has ended (a killed process
// still takes a moment to go), so that a bootstrap right after never overlaps the old program.
void stopGroup(int group) {
    ::kill(-group, SIGTERM);
    if (waitForGroupEnd(group, std::chrono::steady_clock::now() + kStopGrace)) return;
    ::kill(-group, SIGKILL);
    waitForGroupEnd(group, std::chrono::steady_clock::now() + kStopGrace);
}

int fail(std::ostream& err, const std::string& verb, const Failure& failure) {
    if (!failure.detail.empty()) err << failure.detail << "\n";
    err << verb << " failed: " << failure.status << ": " << errorText(failure.status) << "\n";
    return failure.status;
}

int usage(std::ostream& err) {
    err << "Usage: launchctl bootstrap system <plist>\n"
           "       launchctl bootout system <plist> | system/<label>\n"
           "       launchctl enable system/<label>\n"
           "       launchctl print system/<label>\n"
           "       launchctl load <plist>\n"
           "       launchctl unload <plist>\n";
    return kStatusUsage;
}

// `verb` names the failure as the caller's form does ("Bootstrap", or "Load" for the older form).
int bootstrap(const std::string& root, const std::string& plistPath, std::ostream& err, const std::string& verb) {
    const auto read = readJob(plistPath);
    if (const auto* failure = std::get_if<Failure>(&read)) return fail(err, verb, *failure);
    const Job& job = std::get<Job>(read);
    if (loadedGroup(root, job.label)) return fail(err, verb, {kStatusAlreadyInProgress, {}});
    std::string problem;
    const std::optional<int> group = start(root, job, problem);
    if (!group) return fail(err, verb, {kStatusInputOutput, problem});
    fnd::Value state = fnd::Value::object();
    state.set("label", fnd::Value(job.label));
    state.set("pgid", fnd::Value(static_cast<std::int64_t>(*group)));
    state.set("plist", fnd::Value(plistPath));
    try {
        fnd::writeFileAtomically(statePath(root, job.label), fnd::writeJSON(state), 0644);
    } catch (const std::exception& error) {
        stopGroup(*group);
        return fail(err, verb, {kStatusInputOutput, error.what()});
    }
    return 0;
}

int bootout(const std::string& root, const std::string& target, std::ostream& err, const std::string& verb) {
    std::string label;
    if (target.rfind("system/", 0) == 0) {
        label = target.substr(7);
        if (!validLabel(label)) return fail(err, verb, {kStatusServiceNotFound, {}});
    } else {
        const auto read = readJob(target);
        if (const auto* failure = std::get_if<Failure>(&read)) return fail(err, verb, *failure);
        label = std::get<Job>(read).label;
    }
    const std::optional<int> group = loadedGroup(root, label);
    if (!group) return fail(err, verb, {kStatusServiceNotFound, {}});
    stopGroup(*group);
    try {
        fnd::removeItem(statePath(root, label));
    } catch (const std::exception&) {
    }
    return 0;
}

// `print system/<label>`: the service's report in launchd's layout (tab-indented "key = value"
// lines, nested "name = {" sections). A service whose state file is gone is not found; one whose
// program group has ended is reported "not running", as launchd reports a loaded job between runs.
int print(const std::string& root, const std::string& target, std::ostream& out, std::ostream& err) {
    const std::string label = target.substr(7);
    if (!validLabel(label)) return usage(err);
    std::optional<fnd::Value> state;
    try {
        state = fnd::parseJSON(fnd::readFile(statePath(root, label)));
    } catch (const std::exception&) {
    }
    if (!state || !state->isObject()) {
        err << "Could not find service \"" << label << "\" in domain for system\n";
        return kStatusServiceNotFound;
    }
    std::optional<int> group;
    if (const fnd::Value* pgid = state->find("pgid"); pgid && pgid->kind() == fnd::Value::Kind::integer) {
        group = static_cast<int>(pgid->asInteger());
    }
    const bool running = group && *group > 1 && processGroupAlive(*group);
    std::string plistPath;
    if (const fnd::Value* plist = state->find("plist"); plist && plist->kind() == fnd::Value::Kind::string) {
        plistPath = plist->asString();
    }
    std::optional<Job> job;
    if (!plistPath.empty()) {
        auto read = readJob(plistPath);
        if (auto* found = std::get_if<Job>(&read)) job = std::move(*found);
    }
    out << target << " = {\n";
    out << "\tactive count = " << (running ? 1 : 0) << "\n";
    out << "\tpath = " << plistPath << "\n";
    out << "\ttype = LaunchDaemon\n";
    out << "\tstate = " << (running ? "running" : "not running") << "\n\n";
    if (job) {
        out << "\tprogram = " << job->programArguments[0] << "\n";
        out << "\targuments = {\n";
        for (const std::string& argument : job->programArguments) out << "\t\t" << argument << "\n";
        out << "\t}\n\n";
    }
    out << "\tdefault environment = {\n\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n\t}\n\n";
    out << "\tenvironment = {\n\t\tXPC_SERVICE_NAME => " << label << "\n";
    if (job) {
        for (const auto& [key, value] : job->environment) out << "\t\t" << key << " => " << value << "\n";
    }
    out << "\t}\n\n";
    out << "\tdomain = system\n";
    if (running) out << "\tpid = " << *group << "\n";
    out << "\tspawn type = daemon (3)\n";
    out << "\tproperties = keepalive | runatload\n";
    out << "}\n";
    return 0;
}

std::string jsonLine(const std::vector<std::string>& arguments, int status) {
    fnd::Value line = fnd::Value::object();
    line.set("time", fnd::Value(static_cast<std::int64_t>(std::time(nullptr))));
    line.set("uid", fnd::Value(static_cast<std::int64_t>(::geteuid())));
    fnd::Value list = fnd::Value::array();
    for (const std::string& argument : arguments) list.asArray().push_back(fnd::Value(argument));
    line.set("arguments", std::move(list));
    line.set("status", fnd::Value(static_cast<std::int64_t>(status)));
    return fnd::writeJSON(line) + "\n";
}

void logInvocation(const std::string& root, const std::vector<std::string>& arguments, int status) {
    const std::string path = invocationLogPath(root);
    try {
        fnd::createDirectories(fnd::parentPath(path));
    } catch (const std::exception&) {
        return;
    }
    fnd::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return;
    const std::string line = jsonLine(arguments, status);
    // One write per line: appends of concurrent invocations never interleave.
    [[maybe_unused]] const ssize_t written = ::write(file.get(), line.data(), line.size());
}

int dispatch(const std::string& root, const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) return usage(err);
    const std::string& verb = arguments[0];
    // Reading a service's report changes nothing, so it takes no lock and needs no privilege.
    if (verb == "print") {
        if (arguments.size() != 2 || arguments[1].rfind("system/", 0) != 0) return usage(err);
        return print(root, arguments[1], out, err);
    }
    if (verb != "bootstrap" && verb != "bootout" && verb != "enable" && verb != "load" && verb != "unload") {
        err << "Unrecognized subcommand: " << verb << "\n";
        return usage(err);
    }
    // Users' own domains hold no jobs on this machine: a boot-out from one finds nothing loaded.
    if (verb == "bootout" && arguments.size() == 3 &&
        (arguments[1].rfind("user/", 0) == 0 || arguments[1].rfind("gui/", 0) == 0)) {
        return fail(err, "Boot-out", {kStatusServiceNotFound, {}});
    }
    // bootstrap takes the domain and a property list; bootout that or a service target; enable a
    // service target; the older load and unload take the property list alone (the system domain).
    const bool domainForm = arguments.size() == 3 && arguments[1] == "system";
    const bool targetForm = arguments.size() == 2 && arguments[1].rfind("system/", 0) == 0;
    const bool plistForm = arguments.size() == 2 && !targetForm && !arguments[1].empty();
    const bool olderForm = verb == "load" || verb == "unload";
    if (verb == "bootstrap" ? !domainForm
        : verb == "bootout" ? !(domainForm || targetForm)
        : olderForm         ? !plistForm
                            : !targetForm) {
        return usage(err);
    }
    const std::string verbText = verb == "bootstrap" ? "Bootstrap"
                                 : verb == "bootout" ? "Boot-out"
                                 : verb == "load"    ? "Load"
                                 : verb == "unload"  ? "Unload"
                                                     : "Enable";
    if (::geteuid() != 0) return fail(err, verbText, {kStatusNotPermitted, {}});

    // One invocation at a time changes the domain.
    const std::string directory = stateDirectory(root);
    try {
        fnd::createDirectories(directory);
    } catch (const std::exception& error) {
        return fail(err, verbText, {kStatusInputOutput, error.what()});
    }
    fnd::FileDescriptor lock(::open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
        return fail(err, verbText, {kStatusInputOutput, directory + ": " + std::strerror(errno)});
    }
    if (verb == "bootstrap" || verb == "load") return bootstrap(root, arguments.back(), err, verbText);
    if (verb == "bootout" || verb == "unload") return bootout(root, arguments.back(), err, verbText);
    if (!validLabel(arguments[1].substr(7))) return usage(err);
    return 0;
}

}  // namespace

std::string stateDirectory(const std::string& root) { return root + "/var/db/launchd-standin"; }

std::string invocationLogPath(const std::string& root) { return root + "/var/log/launchctl.log"; }

int runLaunchctl(const std::string& root, const std::vector<std::string>& arguments, std::ostream& out,
                 std::ostream& err) {
    const int status = dispatch(root, arguments, out, err);
    logInvocation(root, arguments, status);
    return status;
}

bool processGroupAlive(int processGroup) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return ::kill(-processGroup, 0) == 0;
    bool alive = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid pgrp ...": the command name may hold anything, so read after its last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        long parent = 0;
        long group = 0;
        if (!(fields >> state >> parent >> group)) continue;
        if (group == processGroup && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

}  // namespace tarvelon::platform::launchd
