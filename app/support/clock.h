#pragma once

// The time that the daemon's background retries and polls wait on. The daemon uses the monotonic
// clock; tests drive a clock of their own, so that a wait of a minute takes no time and a test can
// see what was waited for.

#include <chrono>
#include <memory>
#include <stop_token>

namespace tarvelon::app {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    // Waits until `deadline` has passed; returns false, at once, when `stop` is requested first.
    virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) const = 0;

    // Waits for `duration` from now; false when stopped first.
    bool sleepFor(Duration duration, std::stop_token stop) const { return sleepUntil(now() + duration, stop); }

    // The monotonic clock, which keeps counting while the computer sleeps.
    static std::shared_ptr<const Clock> system();
};

}  // namespace tarvelon::app
