#pragma once

// The survey-and-task loop of the agent service: every `IntervalGetTask` seconds (±10 %) one task
// pass (verification, extension status, ping, watched files, the portal's tasks), and every
// `IntervalRunSurvey` seconds a survey. The check-in thread, the status poller and the
// trigger-survey task wake it early through the trigger channel: "tasks only" runs a pass without
// a survey, "forced" a pass and a forced survey. A survey that the check-in thread cancelled is
// kept and run again at the next wake-up, with the flags it had.
//
//   SurveyThread(config, firstRun);               // the service's thread; never returns
//
//   SurveyTaskLoop loop(config, firstRun, hooks);  // tests: one wake-up at a time
//   loop.iterate();

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "agent/config/activity_state.h"
#include "agent/config/agent_config.h"
#include "agent/macos/statuschecker/statuschecker.h"
#include "agent/surveyloop/surveyloop.h"
#include "platform/gostd/time_format.h"

namespace tarvelon::agent {

// The first task pass comes this long after start, unless a trigger comes first.
inline constexpr std::chrono::seconds kFirstTaskDelay{5};
// An unforced survey runs only when the last upload is at least this old.
inline constexpr std::chrono::seconds kMinimumSurveyInterval{900};

// What the loop uses of the rest of the service; empty members take the real ones.
struct LoopHooks {
    // The trigger channel and the clock it waits on (set both or neither); null: the process's
    // channel on steady time.
    surveyloop::TriggerChannel* channel = nullptr;
    surveyloop::WaitClock* clock = nullptr;
    // The wall time of the survey guard and of the instants around the ping.
    std::function<platform::gostd::Time()> now;
    // `AddJitter`.
    std::function<int(int low, int high)> jitter;
    // The record whose last survey upload the guard reads; null: the service's.
    ActivityRecord* activity = nullptr;
    // One survey run (`SurveyAndSend`); true when a document was uploaded.
    std::function<bool(RunningConfigT&, bool forced)> surveyAndSend;
    // The extension status poller; null: the process-wide one.
    statuschecker::StatusChecker* poller = nullptr;
    // Runs a short job on a new thread (the trigger after a re-registration); empty: a detached
    // thread.
    std::function<void(std::function<void()>)> spawn;
    // Ends the process; empty: `exitService`.
    std::function<void(int code)> exit;
};

// A survey the check-in thread cancelled, kept to be run again.
struct canceledSurveyState {
    bool firstRun = false;
    bool forceSend = false;
    bool processingAccelerated = false;
    bool operator==(const canceledSurveyState&) const = default;
};

// The pause after a task pass: `interval` ± 10 %, the tenth computed in single precision and cut
// to a whole number (540 to 659 s for 600; exactly 5 s for 5).
std::chrono::seconds taskPause(std::uint32_t interval, const std::function<int(int, int)>& jitter = {});

class SurveyTaskLoop {
public:
    SurveyTaskLoop(RunningConfigT& config, bool firstRun, LoopHooks hooks = {});

    // One wake-up: waits for the next task time or a trigger, then runs a task pass and, when due,
    // a survey, and sets the next times.
    void iterate();

    // One task pass. A fault inside is reported ("agent panic", "task") and ends only the pass.
    void TaskLoop();
    // The survey guard: runs the survey when forced or when the last upload is at least 900 s old
    // (none counts as long ago); otherwise reports an "excessive survey".
    void SurveyLoop(bool firstRun, bool forced);
    // The survey itself; a fault inside is reported ("agent panic", "survey").
    void runSurvey(bool firstRun, bool forced);

    surveyloop::TimePoint nextTaskTime() const { return nextTask_; }
    surveyloop::TimePoint nextSurveyTime() const { return nextSurvey_; }
    const std::optional<canceledSurveyState>& canceled() const { return canceled_; }

private:
    surveyloop::TimePoint clockNow() const;
    platform::gostd::Time wallNow() const;

    RunningConfigT& config_;
    LoopHooks hooks_;
    surveyloop::TriggerChannel& channel_;
    surveyloop::WaitClock& clock_;
    bool firstRun_;
    bool firstIteration_ = true;
    surveyloop::TimePoint nextTask_;
    surveyloop::TimePoint nextSurvey_;
    std::optional<canceledSurveyState> canceled_;
};

// Ends the service: flushes what is buffered for the log files, then `_exit`. A plain `exit` would
// run static destructors under the live check-in, poller, watcher and task threads; files that
// other processes read are replaced atomically, so such an end cuts none of them.
[[noreturn]] void exitService(int code);

// The survey guard on the service's own collaborators.
void SurveyLoop(RunningConfigT& config, bool firstRun, bool forced);

// The survey-and-task loop on the caller's thread; never returns.
[[noreturn]] void SurveyThread(RunningConfigT& config, bool firstRun);

}  // namespace tarvelon::agent
