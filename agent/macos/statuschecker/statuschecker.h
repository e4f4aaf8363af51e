#pragma once

// Keeps, for the whole agent process, the latest state of the system extension as the daemon
// reports it, and whether the agent itself has Full Disk Access. A poll every 30 s compares what
// matters (the extension's state, version, Full Disk Access, EDR, the network filter's
// preauthorisation, and the agent's own Full Disk Access); a change runs the change action, by
// default an early task-only run of the survey loop with accelerated processing.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/macos/sysex/client.h"
#include "agent/surveyloop/surveyloop.h"
#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"

namespace tarvelon::agent::statuschecker {

namespace gostd = platform::gostd;

inline constexpr std::chrono::seconds kPollInterval{30};
inline constexpr int kCreationAttempts = 5;
inline constexpr std::chrono::seconds kCreationPause{5};

// Where the poller reads the extension's status.
class sysextStatusClient {
public:
    virtual ~sysextStatusClient() = default;
    virtual sysex::SysextStatusResult GetSysextStatus() = 0;
};

// A daemon client per reading, closed after it.
class defaultClient final : public sysextStatusClient {
public:
    sysex::SysextStatusResult GetSysextStatus() override;
};

// Whether this process can open the rooted Time Machine preferences, which only Full Disk
// Access allows. Opened without blocking and closed at once: a FIFO there must not hang the poll.
bool agentHasFullDiskAccess();

using ChangeAction = std::function<void()>;

// Logs, sets the accelerated-processing flag and sends trigger 0 from a new thread (the trigger
// channel has no buffer; the poller never waits for the loop).
void defaultChangeAction();

struct CheckerStatus {
    sysex::SysextStatus Status;
    bool AgentFDA = false;
};

struct Collaborators {
    // Null: `defaultClient`.
    std::shared_ptr<sysextStatusClient> source;
    // The creation loop's pauses; null: real time.
    vlib::context::Sleeper* sleeper = nullptr;
    // The polling loop's ticks; null: steady time.
    surveyloop::WaitClock* clock = nullptr;
};

class StatusChecker {
public:
    // An empty action runs `defaultChangeAction`.
    explicit StatusChecker(ChangeAction onChanged = {}, Collaborators collaborators = {});
    // Stops and waits for the loops.
    ~StatusChecker();
    StatusChecker(const StatusChecker&) = delete;
    StatusChecker& operator=(const StatusChecker&) = delete;

    // While no checker exists: a background creation loop (up to 5 attempts, 5 s apart), then the
    // polling loop if a checker now exists and none runs yet. Otherwise nothing.
    void start();
    gostd::Result<CheckerStatus> get() const;
    // Ends the loops (the agent never does) and waits for them.
    void stop();

private:
    struct sysexChecker {
        sysex::SysextStatus Status;
        bool AgentFDA = false;
        std::shared_ptr<sysextStatusClient> source;
    };

    gostd::Result<std::shared_ptr<sysexChecker>> newSysexChecker() const;
    void creationLoop(std::stop_token stop);
    void pollingLoop(std::stop_token stop);
    // One poll; true when something that matters changed.
    bool update();

    const ChangeAction onChanged;
    const Collaborators collaborators;

    mutable std::mutex mu;  // guards err and sysexChecker, and the checker's record and flag
    std::optional<gostd::Error> err;
    std::shared_ptr<sysexChecker> checker;

    std::once_flag pollingOnce;
    std::mutex loopMutex;  // guards stopped; the polling loop waits on `loopWake` under it
    std::condition_variable loopWake;
    bool stopped = false;

    std::mutex threadsMutex;  // guards threads; taken before loopMutex, never after
    std::vector<std::jthread> threads;
};

// Creates the process-wide checker on the first call (with this action, the default when empty),
// then starts it. The checker is never destroyed.
void Start(ChangeAction onChanged = {});
// Before the first `Start`: "statusChecker not initialized"; without a checker: "get() called on
// a sysexChecker that was not started".
gostd::Result<CheckerStatus> GetStatus();

}  // namespace tarvelon::agent::statuschecker
