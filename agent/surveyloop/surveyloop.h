#pragma once

// The trigger channel that wakes the survey-and-task loop early. It has no buffer: a sender
// returns only once the loop has taken its value, so a trigger sent while the loop is busy is
// taken by its next `Wait`. Value 0 runs the task loop without a survey, 2 runs it with a forced
// survey; any other value wakes the loop as its timer does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvelon::agent::surveyloop {

using SurveyTrigger = int;
inline constexpr SurveyTrigger kTasksOnly = 0;
inline constexpr SurveyTrigger kForcedSurvey = 2;

using TimePoint = std::chrono::steady_clock::time_point;

// The time source of `Wait`. `waitUntil` blocks on the condition variable (whose mutex the caller
// holds in `lock`) until it is notified or the deadline has passed; spurious returns are fine.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual TimePoint now() const = 0;
    virtual void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) = 0;
};

// Steady time.
WaitClock& systemWaitClock();

// For tests: time moves only by `advance`, which wakes every waiter.
class FakeWaitClock final : public WaitClock {
public:
    TimePoint now() const override;
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;
    void advance(std::chrono::steady_clock::duration by);
    // How many waits are blocked right now.
    std::size_t waiters() const;

private:
    struct Waiter {
        std::condition_variable* condition;
        std::mutex* mutex;
    };
    mutable std::mutex mutex_;  // guards now_ and waiters_
    TimePoint now_{};
    std::vector<Waiter> waiters_;
};

struct WaitResult {
    bool tasksOnly = false;
    bool forced = false;
    bool operator==(const WaitResult&) const = default;
};

class TriggerChannel {
public:
    explicit TriggerChannel(WaitClock& clock = systemWaitClock()) : clock_(clock) {}

    // Waits for a trigger or the deadline, whichever comes first.
    WaitResult Wait(TimePoint deadline);
    // Hands the value to the loop and returns once the loop has taken it.
    void TriggerSurvey(SurveyTrigger value);
    // For tests: how many senders are waiting for the loop.
    std::size_t pendingSenders() const;

private:
    WaitClock& clock_;
    mutable std::mutex mutex_;  // guards every field below; senders and the loop meet here
    std::condition_variable changed_;
    bool full_ = false;  // a sender's value sits in the slot
    SurveyTrigger value_ = 0;
    std::uint64_t posted_ = 0;  // values put into the slot so far
    std::uint64_t taken_ = 0;   // values the loop took so far
    std::size_t senders_ = 0;
};

// The process's channel, created when first used.
TriggerChannel& Default();
WaitResult Wait(TimePoint deadline);
void TriggerSurvey(SurveyTrigger value);

}  // namespace tarvelon::agent::surveyloop
