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
#include <thread>

extern char** environ;

namespace tarvelon::platform::xpc {

struct ServiceLauncher::Shared {
    std::mutex mutex;
    pid_t pid = 0;

    // Whether the copy started last still runs; reaps it when it has ended.
    bool running(std::string* ended) {
        if (pid <= 0) return false;
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == 0) return true;
        if (ended != nullptr && result == pid) {
            *ended = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                       : "ended by signal " + std::to_string(WTERMSIG(status));
        }
        pid = 0;
        return false;
    }
};

namespace {

std::shared_ptr<ServiceLauncher::Shared> sharedFor(const std::string& executablePath) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ServiceLauncher::Shared>> launchers;
    std::lock_guard lock(mutex);
    auto& shared = launchers[executablePath];
    if (!shared) shared = std::make_shared<ServiceLauncher::Shared>();
    return shared;
}

// Starts the executable; returns its pid, or 0 with the reason in `failure`.
pid_t spawn(const std::string& executablePath, std::string& failure) {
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
        failure = "cannot start " + executablePath + ": " + std::strerror(error);
        return 0;
    }
    return pid;
}

}  // namespace

ServiceLauncher::ServiceLauncher(std::string executablePath, std::chrono::milliseconds readyTimeout)
    : executablePath_(std::move(executablePath)), readyTimeout_(readyTimeout), shared_(sharedFor(executablePath_)) {}

pid_t ServiceLauncher::launchedProcess() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pid;
}

FileDescriptor ServiceLauncher::connect(const std::string& socketPath, std::string& failure) const {
    int error = 0;
    FileDescriptor socket = connectToSocket(socketPath, error);
    if (socket.valid()) return socket;
    if (error != ENOENT && error != ECONNREFUSED) {
        failure = std::string("no service answers at ") + socketPath + ": " + std::strerror(error);
        return {};
    }

    std::lock_guard lock(shared_->mutex);
    // Another caller may have started the service while this one waited for the lock.
    socket = connectToSocket(socketPath, error);
    if (socket.valid()) return socket;
    if (!shared_->running(nullptr)) {
        shared_->pid = spawn(executablePath_, failure);
        if (shared_->pid == 0) return {};
    }

    const auto deadline = std::chrono::steady_clock::now() + readyTimeout_;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        socket = connectToSocket(socketPath, error);
        if (socket.valid()) return socket;
        std::string ended;
        if (!shared_->running(&ended)) {
            failure = "the service " + executablePath_ + " " + (ended.empty() ? "is not running" : ended) +
                      " before it answered";
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = "the service " + executablePath_ + " did not answer at " + socketPath + " in time";
            return {};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace tarvelon::platform::xpc
