#include "app/support/clock.h"

#include <condition_variable>
#include <mutex>

namespace tarvelon::app {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
        // Nothing notifies the variable: the wait ends at the deadline or on the stop request.
        std::mutex mutex;  // guards nothing; the wait needs one
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace tarvelon::app
