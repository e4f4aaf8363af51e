#include "vlib/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stop_token>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/format.h"
#include "platform/gostd/process.h"
#include "platform/gostd/quote.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::command {

namespace {

namespace fnd = platform::foundation;
using context::Clock;
using fnd::FileDescriptor;

// How long reading goes on after the group was killed: the killed group closes its end of the
// pipe at once, but a child that left the group (a session of its own) may keep it open forever.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

gostd::Error execError(std::string_view name, std::string_view text) {
    return gostd::Error("exec: " + gostd::Quote(name) + ": " + std::string(text));
}

bool isExecutable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Milliseconds until `until` for poll, rounded up, at most an hour (the loop polls again).
int pollTimeout(Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    if (left >= std::chrono::hours(1)) return 3'600'000;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// True when the child has ended, leaving it unreaped: its pid (and so its process group's id)
// stays reserved until the final waitpid, so the group kill can never reach a stranger.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Starts the child with standard input on /dev/null and standard output and error on `output`,
// nothing else inherited, default signal dispositions and an empty signal mask.
int spawn(pid_t& pid, const std::string& path, const Command& command, int output) {
    SpawnSettings settings;
    ::posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&settings.actions, output, 1);
    ::posix_spawn_file_actions_adddup2(&settings.actions, output, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);

    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&settings.attributes, &empty);
    ::posix_spawnattr_setsigdefault(&settings.attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&settings.attributes, 0);
    }
    ::posix_spawnattr_setflags(&settings.attributes, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : command.environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    return ::posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data());
}

struct Outcome {
    std::string output;
    int status = 0;
    bool killed = false;
};

// Collects the output until the pipe closes and the child has ended, or the context ends: then
// the child's whole process group is killed and reading stops shortly after.
Outcome collect(const context::Context& context, pid_t pid, FileDescriptor output) {
    Outcome outcome;
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback onStop(context.StopToken(), [fd = wake.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    });
    FileDescriptor processFD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    bool exited = false;
    Clock::time_point stopReadingAt{};
    char buffer[65536];
    for (;;) {
        if (!outcome.killed && context.Done()) {
            ::kill(-pid, SIGKILL);
            outcome.killed = true;
            stopReadingAt = Clock::now() + kDrainAfterKill;
        }
        if (outcome.killed && output.valid() && Clock::now() >= stopReadingAt) output.reset();
        if (!exited) exited = hasExited(pid);
        if (!output.valid() && (exited || outcome.killed)) break;

        pollfd fds[3];
        nfds_t count = 0;
        if (output.valid()) fds[count++] = {output.get(), POLLIN, 0};
        if (!outcome.killed && wake.valid()) fds[count++] = {wake.get(), POLLIN, 0};
        if (!exited && processFD.valid()) fds[count++] = {processFD.get(), POLLIN, 0};
        int timeout = -1;
        if (outcome.killed) {
            timeout = pollTimeout(stopReadingAt);
        } else if (auto deadline = context.Deadline()) {
            timeout = pollTimeout(*deadline);
        }
        // Without a pidfd (old kernels) the end of a child that closed its output is noticed by
        // looking again every 50 ms.
        if (!exited && !processFD.valid() && !output.valid()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        if (!outcome.killed && !wake.valid()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (output.valid() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const auto got = ::read(output.get(), buffer, sizeof buffer);
            if (got > 0) {
                outcome.output.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                output.reset();
            }
        }
    }
    outcome.status = reap(pid);
    return outcome;
}

}  // namespace

std::string Command::String(std::string_view resolvedProgram) const {
    std::string line(resolvedProgram.empty() ? std::string_view(program) : resolvedProgram);
    for (const auto& arg : args) {
        line += ' ';
        line += arg;
    }
    return line;
}

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

gostd::Result<std::string> LookPath(std::string_view name, std::string_view path) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    if (name.empty()) return tl::unexpected(execError(name, "executable file not found in $PATH"));
    std::size_t start = 0;
    while (!path.empty() && start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string folder(path.substr(start, end - start));
        if (folder.empty()) folder = ".";
        std::string candidate = folder + "/" + std::string(name);
        if (isExecutable(candidate)) {
            if (candidate.front() != '/') {
                return tl::unexpected(execError(name, "cannot run executable found relative to current directory"));
            }
            return candidate;
        }
        start = end + 1;
    }
    return tl::unexpected(execError(name, "executable file not found in $PATH"));
}

gostd::Result<std::string> SystemRunner::Run(const context::Context& context, const Command& command) {
    const char* searchPath = std::getenv("PATH");
    auto resolved = LookPath(command.program, searchPath == nullptr ? "" : searchPath);
    const std::string line = command.String(resolved ? std::string_view(*resolved) : std::string_view{});
    log::Debugf("executing %s", line);

    auto fail = [&line](const gostd::Error& cause, std::string_view output) {
        const auto trimmed = trimSpace(output);
        if (trimmed.empty()) return gostd::Unexpected(gostd::Errorf("unable to execute %s: %w", line, cause));
        return gostd::Unexpected(gostd::Errorf("unable to execute %s: %w: %s", line, cause, trimmed));
    };
    if (command.program.empty()) return fail(gostd::Error("exec: no command"), {});
    if (!resolved) return fail(resolved.error(), {});
    if (auto err = context.Err()) return fail(*err, {});

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(gostd::Error::fromErrno(errno), {});
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    pid_t pid = 0;
    if (const int err = spawn(pid, *resolved, command, writeEnd.get()); err != 0) {
        return fail(gostd::pathError("fork/exec", *resolved, err), {});
    }
    writeEnd.reset();

    auto outcome = collect(context, pid, std::move(readEnd));
    if (command.combinedOutput != nullptr) *command.combinedOutput = outcome.output;
    const bool succeeded = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
    if (outcome.killed) {
        const auto cause = context.Err().value_or(gostd::Canceled());
        // Killed: Go's "signal: killed", with the context's end as its cause. A child that ended
        // well while its output was cut short fails with the context's error itself.
        if (succeeded) return fail(cause, outcome.output);
        return fail(gostd::Error(gostd::processStateString(outcome.status), gostd::ErrorKind::other, {cause}),
                    outcome.output);
    }
    if (!succeeded) return fail(gostd::Error(gostd::processStateString(outcome.status)), outcome.output);
    return std::string(trimSpace(outcome.output));
}

gostd::Result<std::string> Runner::ExecuteWithContext(const context::Context& context, std::string_view program,
                                                      std::vector<std::string> args) {
    Command command;
    command.program = std::string(program);
    command.args = std::move(args);
    return Run(context, command);
}

gostd::Result<std::string> Runner::ExecuteWithTimeout(std::chrono::nanoseconds limit, std::string_view program,
                                                      std::vector<std::string> args) {
    auto [context, cancel] = context::WithTimeout(context::Background(), limit);
    auto result = ExecuteWithContext(context, program, std::move(args));
    cancel();
    return result;
}

Runner& systemRunner() {
    static SystemRunner* const runner = new SystemRunner;
    return *runner;
}

gostd::Result<std::string> ExecuteWithContext(const context::Context& context, std::string_view program,
                                              std::vector<std::string> args) {
    return systemRunner().ExecuteWithContext(context, program, std::move(args));
}

gostd::Result<std::string> ExecuteWithTimeout(std::chrono::nanoseconds limit, std::string_view program,
                                              std::vector<std::string> args) {
    return systemRunner().ExecuteWithTimeout(limit, program, std::move(args));
}

}  // namespace tarvelon::vlib::command
