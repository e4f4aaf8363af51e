#include "platform/xpc/service_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace tarvelon::platform::xpc {

struct ServiceLauncher::Shared {
    // Guards `pid`, and is held across a whole launch so that one executable is started once.
    std::mutex mutex;
    pid_t pid = 0;

    // None while the copy started last still runs. Otherwise how it ended ("exited with status 3";
    // empty when none was started or it was reaped already), reaping it.
    std::optional<std::string> ended() {
        if (pid <= 0) return std::string();
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == 0) return std::nullopt;
        std::string how;
        if (result == pid) {
            how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                    : "ended by signal " + std::to_string(WTERMSIG(status));
        }
        pid = 0;
        return how;
    }
};

namespace {

std::shared_ptr<ServiceLauncher::Shared> sharedFor(const std::string& executablePath) {
    static std::mutex mutex;  // guards `launchers`
    static std::map<std::string, std::shared_ptr<ServiceLauncher::Shared>> launchers;
    std::lock_guard lock(mutex);
    auto& shared = launchers[executablePath];
    if (!shared) shared = std::make_shared<ServiceLauncher::Shared>();
    return shared;
}

// Starts the executable and returns its pid.
TransportResult<pid_t> spawn(const std::string& executablePath) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    char* argv[] = {const_cast<char*>(executablePath.c_str()), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, executablePath.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return TransportFailure(TransportError::fromErrno(TransportError::Kind::unreachable,
                                                          TransportError::Direction::none,
                                                          "cannot start " + executablePath, error));
    }
    return pid;
}

TransportFailure unreachable(std::string description) {
    return TransportFailure(
        TransportError{TransportError::Kind::unreachable, TransportError::Direction::none, std::move(description)});
}

}  // namespace

ServiceLauncher::ServiceLauncher(std::string executablePath, std::chrono::milliseconds readyTimeout)
    : executablePath_(std::move(executablePath)), readyTimeout_(readyTimeout), shared_(sharedFor(executablePath_)) {}

pid_t ServiceLauncher::launchedProcess() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pid;
}

TransportResult<FileDescriptor> ServiceLauncher::connect(const std::string& socketPath) const {
    auto socket = connectToSocket(socketPath);
    if (socket || (socket.error().errnum != ENOENT && socket.error().errnum != ECONNREFUSED)) return socket;

    std::lock_guard lock(shared_->mutex);
    // Another caller may have started the service while this one waited for the lock.
    socket = connectToSocket(socketPath);
    if (socket) return socket;
    if (shared_->ended()) {
        const auto pid = spawn(executablePath_);
        if (!pid) return TransportFailure(pid.error());
        shared_->pid = *pid;
    }

    const auto deadline = std::chrono::steady_clock::now() + readyTimeout_;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        socket = connectToSocket(socketPath);
        if (socket) return socket;
        if (const auto ended = shared_->ended()) {
            return unreachable("the service " + executablePath_ + " " + (ended->empty() ? "is not running" : *ended) +
                               " before it answered");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return unreachable("the service " + executablePath_ + " did not answer at " + socketPath + " in time");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace tarvelon::platform::xpc
