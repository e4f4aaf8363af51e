#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/oslog/logger.h"

namespace tarvelon::common {

// The process-wide registry of named clean-up actions per signal. The first action registered for
// a signal replaces the signal's default action; each delivery then runs every action of that
// signal, all at the same time, and when the last has finished the process flushes its logs and
// ends with status 0.
//
// Delivery: the signal handler only writes the signal number to a pipe; a watcher thread reads it
// and starts a pass on a thread of its own, so a further delivery starts a further pass at once.
// The process ends with _exit, not exit: static destructors must not run under threads (servers,
// loops, the other actions) that are still alive.
class SignalHandler {
public:
    // Runs on a thread of its own; the exit waits for it, without a time limit.
    using Callback = std::function<void()>;

    static SignalHandler& shared();

    // Safe from any thread. A signal that cannot be watched (SIGKILL, an invalid number) is logged
    // and keeps its default action.
    void registerAction(int signal, std::string name, Callback action);

private:
    struct Action {
        std::string name;
        Callback callback;
    };
    struct Handler {
        int signal = 0;
        std::vector<Action> actions;
    };

    SignalHandler();
    bool startWatching();
    void watch();
    void startPass(int signal);
    [[noreturn]] static void handleSignal(int signal, std::vector<Action> actions, platform::oslog::Logger logger);

    std::mutex mutex_;  // guards handlersBySignal_, and readFd_ until the watcher thread starts
    std::map<int, Handler> handlersBySignal_;
    platform::oslog::Logger logger_;
    int readFd_ = -1;  // set once before the watcher starts; the watcher only reads it
};

}  // namespace tarvelon::common
