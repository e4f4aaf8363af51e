#pragma once

// A clock that tests move by hand: a wait returns once the test has advanced the clock past its
// deadline (or at once, with `advanceOnSleep`), or when it is stopped. Every wait is recorded with
// the clock's reading at its start.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "app/support/clock.h"

namespace tarvelon::testing {

class FakeClock final : public app::Clock {
public:
    struct Sleep {
        Duration startedAt;  // since the clock's start
        Duration length;
    };

    // True: each wait moves the clock to its deadline at once.
    explicit FakeClock(bool advanceOnSleep = false) : advanceOnSleep_(advanceOnSleep) {}

    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return TimePoint{} + elapsed_;
    }

    bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(Sleep{elapsed_, deadline - (TimePoint{} + elapsed_)});
        changed_.notify_all();
        if (advanceOnSleep_ && TimePoint{} + elapsed_ < deadline) elapsed_ = deadline - TimePoint{};
        changed_.wait(lock, stop, [&] { return TimePoint{} + elapsed_ >= deadline; });
        return !stop.stop_requested();
    }

    void advance(Duration by) {
        std::lock_guard lock(mutex_);
        elapsed_ += by;
        changed_.notify_all();
    }

    // Waits until at least `count` waits have begun; false when a minute passes first.
    bool waitForSleeps(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return sleeps_.size() >= count; });
    }

    std::vector<Sleep> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    Duration elapsed() const {
        std::lock_guard lock(mutex_);
        return elapsed_;
    }

private:
    const bool advanceOnSleep_;
    mutable std::mutex mutex_;  // guards elapsed_ and sleeps_
    mutable std::condition_variable_any changed_;
    mutable Duration elapsed_{};
    mutable std::vector<Sleep> sleeps_;
};

}  // namespace tarvelon::testing
