#include "agent/surveyloop/surveyloop.h"

#include <algorithm>

namespace tarvelon::agent::surveyloop {

namespace {

class SystemWaitClock final : public WaitClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) override {
        condition.wait_until(lock, deadline);
    }
};

}  // namespace

WaitClock& systemWaitClock() {
    static SystemWaitClock clock;
    return clock;
}

TimePoint FakeWaitClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeWaitClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                              TimePoint deadline) {
    {
        std::lock_guard guard(mutex_);
        if (now_ >= deadline) return;
        waiters_.push_back({&condition, lock.mutex()});
    }
    // `advance` takes the waiter's mutex before notifying, so the notification cannot fall between
    // the check above and this wait.
    condition.wait(lock);
    std::lock_guard guard(mutex_);
    waiters_.erase(
        std::remove_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.condition == &condition; }),
        waiters_.end());
}

void FakeWaitClock::advance(std::chrono::steady_clock::duration by) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard guard(mutex_);
        now_ += by;
        waiters = waiters_;
    }
    for (const auto& waiter : waiters) {
        std::lock_guard wake(*waiter.mutex);
        waiter.condition->notify_all();
    }
}

std::size_t FakeWaitClock::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

WaitResult TriggerChannel::Wait(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (full_) {
            const SurveyTrigger value = value_;
            full_ = false;
            ++taken_;
            changed_.notify_all();
            if (value == kTasksOnly) return {true, false};
            if (value == kForcedSurvey) return {false, true};
            return {};
        }
        if (clock_.now() >= deadline) return {};
        clock_.waitUntil(changed_, lock, deadline);
    }
}

void TriggerChannel::TriggerSurvey(SurveyTrigger value) {
    std::unique_lock lock(mutex_);
    ++senders_;
    // One value at a time in the slot: a second sender waits until the first value was taken.
    changed_.wait(lock, [&] { return !full_; });
    full_ = true;
    value_ = value;
    const std::uint64_t ticket = ++posted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket; });
    --senders_;
}

std::size_t TriggerChannel::pendingSenders() const {
    std::lock_guard lock(mutex_);
    return senders_;
}

TriggerChannel& Default() {
    // Never destroyed: senders on other threads may still be using it while the process ends.
    static auto* channel = new TriggerChannel();
    return *channel;
}

WaitResult Wait(TimePoint deadline) { return Default().Wait(deadline); }

void TriggerSurvey(SurveyTrigger value) { Default().TriggerSurvey(value); }

}  // namespace tarvelon::agent::surveyloop
