#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/oslog/logger.h"

namespace tarvelon::common {

// The process-wide registry of named clean-up actions per signal. The first action (or reaction)
// registered for a signal replaces the signal's default action; each delivery then runs every action of that
// signal, all at the same time, and when the last has finished the process flushes its logs and
// ends with status 0.
//
// Delivery: the signal handler only writes the signal number to a pipe; a watcher thread reads it
// and starts a pass on a thread of its own, so a further delivery starts a further pass at once.
// The process ends with _exit, not exit: static destructors must not run under threads (servers,
// loops, the other actions) that are still alive.
//
// Beside the actions, a signal may have one reaction: it runs on the watcher thread at each
// delivery (so it must not wait long: later deliveries wait for it) and does not end the process. A signal with a
// reaction and no actions leaves the process running; with actions too, both run and the actions' pass ends the process
// as usual.
class SignalHandler {
public:
    // An action runs on a thread of its own and the exit waits for it, without a time limit.
    using Callback = std::function<void()>;

    static SignalHandler& shared();

    // Safe from any thread. A signal that cannot be watched (SIGKILL, an invalid number) is logged
    // and keeps its default action.
    void registerAction(int signal, std::string name, Callback action);
    // Sets the signal's one reaction, replacing any earlier one. Safe from any thread.
    void setReaction(int signal, Callback reaction);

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
    // Points the signal at the self-pipe, once; false (logged) when it cannot be watched.
    bool watchSignal(int signal);
    bool startWatching();
    void watch();
    void startPass(int signal);
    void runReaction(int signal, const Callback& reaction) const;
    [[noreturn]] static void handleSignal(int signal, std::vector<Action> actions, platform::oslog::Logger logger);

    // guards handlersBySignal_, reactionsBySignal_, watchedSignals_, and readFd_ until the watcher
    // thread starts
    std::mutex mutex_;
    std::map<int, Handler> handlersBySignal_;
    std::map<int, Callback> reactionsBySignal_;
    std::set<int> watchedSignals_;
    platform::oslog::Logger logger_;
    int readFd_ = -1;  // set once before the watcher starts; the watcher only reads it
};

}  // namespace tarvelon::common
