#pragma once

// Time that keeps counting while the computer sleeps, and waits on it that a stop token ends early.
// Components that pause take a `ContinuousClock&` so that tests run their schedules on a
// `ManualContinuousClock` without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace tarvelon::platform::foundation {

// The platform's error for a task cancelled while it waited.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("CancellationError()") {}
};

class ContinuousClock {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = std::chrono::nanoseconds;  // since an arbitrary start; only differences count

    virtual ~ContinuousClock() = default;
    virtual Instant now() const = 0;
    // Waits `duration` (nothing for zero or less). Throws CancellationError when `stop` is or
    // becomes requested, at once.
    virtual void sleep(Duration duration, std::stop_token stop) = 0;

    // Whole seconds, saturated to the largest wait the clock can hold.
    static Duration seconds(std::int64_t seconds);
};

// CLOCK_BOOTTIME.
ContinuousClock& systemContinuousClock();

// Virtual time for tests: every wait is recorded and advances the time at once. A hook runs inside
// each wait (before the time advances) to observe it, cancel the waiting task or block it.
class ManualContinuousClock : public ContinuousClock {
public:
    using Hook = std::function<void(Duration)>;

    Instant now() const override;
    void sleep(Duration duration, std::stop_token stop) override;

    void advance(Duration duration);
    void setHook(Hook hook);
    // Waits recorded so far, in order.
    std::vector<Duration> sleeps() const;
    // The same in whole seconds, which is how every schedule is written.
    std::vector<std::int64_t> sleepSeconds() const;
    // Blocks until at least `count` waits are recorded (true) or `timeout` of real time passed.
    bool waitForSleeps(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    mutable std::mutex mutex_;  // guards now_, sleeps_ and hook_
    mutable std::condition_variable changed_;
    Instant now_{0};
    std::vector<Duration> sleeps_;
    Hook hook_;
};

}  // namespace tarvelon::platform::foundation
