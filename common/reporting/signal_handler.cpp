#include "common/reporting/signal_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace tarvelon::common {

namespace {

// The write end of the self-pipe, and the process that watches it: all the signal handler touches.
std::atomic<int> gSignalPipe{-1};
std::atomic<pid_t> gWatchingProcess{0};

extern "C" void onSignal(int signal) {
    const int savedErrno = errno;
    if (::getpid() != gWatchingProcess.load(std::memory_order_relaxed)) {
        // A forked child that has not run exec yet shares the pipe but has no watcher: the signal
        // is its own, so it takes the default action rather than ending the parent.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        errno = savedErrno;
        return;
    }
    const unsigned char number = static_cast<unsigned char>(signal);
    // Non-blocking: with the pipe full, deliveries are already waiting to be handled.
    (void)!::write(gSignalPipe.load(std::memory_order_relaxed), &number, 1);
    errno = savedErrno;
}

}  // namespace

SignalHandler::SignalHandler() : logger_("signal-handler") {}

SignalHandler& SignalHandler::shared() {
    // Never destroyed: the watcher thread uses it until the process ends.
    static SignalHandler* const instance = new SignalHandler;
    return *instance;
}

void SignalHandler::registerAction(int signal, std::string name, Callback action) {
    logger_.log("Registering action for signal %d: %{public}s", signal, name);
    std::lock_guard lock(mutex_);
    if (!watchSignal(signal)) return;
    // A delivery from here on waits for the lock, so it finds the action below.
    Handler& handler = handlersBySignal_[signal];
    handler.signal = signal;
    handler.actions.push_back(Action{std::move(name), std::move(action)});
}

void SignalHandler::setReaction(int signal, Callback reaction) {
    std::lock_guard lock(mutex_);
    if (!watchSignal(signal)) return;
    reactionsBySignal_[signal] = std::move(reaction);
}

bool SignalHandler::watchSignal(int signal) {
    if (watchedSignals_.contains(signal)) return true;
    if (!startWatching()) return false;
    struct sigaction disposition {};
    disposition.sa_handler = &onSignal;
    sigemptyset(&disposition.sa_mask);
    disposition.sa_flags = SA_RESTART;
    if (::sigaction(signal, &disposition, nullptr) != 0) {
        logger_.error("Could not watch signal %d: %{public}s", signal, std::strerror(errno));
        return false;
    }
    watchedSignals_.insert(signal);
    return true;
}

bool SignalHandler::startWatching() {
    if (readFd_ >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        logger_.error("Could not watch signals: %{public}s", std::strerror(errno));
        return false;
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    readFd_ = fds[0];
    gWatchingProcess.store(::getpid());
    gSignalPipe.store(fds[1]);
    try {
        std::thread([this] { watch(); }).detach();
    } catch (const std::exception& error) {
        logger_.error("Could not watch signals: %{public}s", error.what());
        gSignalPipe.store(-1);
        ::close(fds[0]);
        ::close(fds[1]);
        readFd_ = -1;
        return false;
    }
    return true;
}

void SignalHandler::watch() {
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = ::read(readFd_, &number, 1);
        if (n == 1) {
            startPass(number);
        } else if (n == 0 || errno != EINTR) {
            logger_.error("Stopped watching signals: %{public}s", n == 0 ? "end of file" : std::strerror(errno));
            return;
        }
    }
}

void SignalHandler::startPass(int signal) {
    std::vector<Action> actions;
    Callback reaction;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = handlersBySignal_.find(signal); found != handlersBySignal_.end()) {
            actions = found->second.actions;
        }
        if (const auto found = reactionsBySignal_.find(signal); found != reactionsBySignal_.end()) {
            reaction = found->second;
        }
    }
    if (!actions.empty()) {
        try {
            std::thread(&SignalHandler::handleSignal, signal, actions, logger_).detach();
        } catch (const std::exception&) {
            // Without a thread the pass runs here and ends the process; the reaction runs first.
            runReaction(signal, reaction);
            handleSignal(signal, std::move(actions), logger_);
        }
    }
    runReaction(signal, reaction);
}

void SignalHandler::runReaction(int signal, const Callback& reaction) const {
    if (!reaction) return;
    try {
        reaction();
    } catch (const std::exception& error) {
        logger_.error("Reaction to signal %d ended with an error: %{public}@", signal, error);
    } catch (...) {
        logger_.error("Reaction to signal %d ended with an error of unknown type", signal);
    }
}

void SignalHandler::handleSignal(int signal, std::vector<Action> actions, platform::oslog::Logger logger) {
    logger.log("Handling signal %d with %ld actions", signal, static_cast<long>(actions.size()));
    std::vector<std::thread> running;
    running.reserve(actions.size());
    for (const Action& action : actions) {
        logger.info("Launching action: %{public}s", action.name);
        auto run = [&action, &logger] {
            try {
                action.callback();
            } catch (const std::exception& error) {
                logger.error("Action %{public}s ended with an error: %{public}@", action.name, error);
            } catch (...) {
                // Anything thrown must end here: escaping the thread would end the process
                // abnormally, skipping the other actions and the clean exit.
                logger.error("Action %{public}s ended with an error of unknown type", action.name);
            }
        };
        try {
            running.emplace_back(run);
        } catch (const std::exception&) {
            run();
        }
    }
    logger.info("Waiting for actions to complete");
    for (std::thread& thread : running) thread.join();
    logger.log("All actions completed, exiting");
    platform::oslog::flush();
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace tarvelon::common
