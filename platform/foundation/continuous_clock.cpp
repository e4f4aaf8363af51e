#include "platform/foundation/continuous_clock.h"

#include <time.h>

#include <limits>

namespace tarvelon::platform::foundation {

ContinuousClock::Duration ContinuousClock::seconds(std::int64_t seconds) {
    constexpr std::int64_t limit = std::numeric_limits<Duration::rep>::max() / 1'000'000'000;
    if (seconds > limit) return Duration::max();
    if (seconds < -limit) return Duration::min();
    return std::chrono::seconds(seconds);
}

namespace {

class BootTimeClock final : public ContinuousClock {
public:
    Instant now() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    void sleep(Duration duration, std::stop_token stop) override {
        if (stop.stop_requested()) throw CancellationError();
        if (duration <= Duration::zero()) return;
        // The deadline is on CLOCK_BOOTTIME; the condition variable waits in slices so that time
        // spent asleep counts (its own clock stops during suspension).
        const Instant deadline = now() > Instant::max() - duration ? Instant::max() : now() + duration;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        while (true) {
            const Instant current = now();
            if (current >= deadline) return;
            const auto slice = std::min<Duration>(deadline - current, std::chrono::seconds(1));
            woken.wait_for(lock, stop, slice, [] { return false; });
            if (stop.stop_requested()) throw CancellationError();
        }
    }
};

}  // namespace

ContinuousClock& systemContinuousClock() {
    static BootTimeClock clock;
    return clock;
}

ContinuousClock::Instant ManualContinuousClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualContinuousClock::sleep(Duration duration, std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(duration);
    if (stop.stop_requested()) throw CancellationError();
    if (duration > Duration::zero()) advance(duration);
}

void ManualContinuousClock::advance(Duration duration) {
    {
        std::lock_guard lock(mutex_);
        now_ = now_ > Instant::max() - duration ? Instant::max() : now_ + duration;
    }
    changed_.notify_all();
}

void ManualContinuousClock::setHook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<ContinuousClock::Duration> ManualContinuousClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::vector<std::int64_t> ManualContinuousClock::sleepSeconds() const {
    std::vector<std::int64_t> out;
    for (const auto d : sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
}

bool ManualContinuousClock::waitForSleeps(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= count; });
}

}  // namespace tarvelon::platform::foundation
