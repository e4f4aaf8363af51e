#include "vlib/context/context.h"

#include <condition_variable>
#include <mutex>

namespace tarvelon::vlib::context {

struct ContextAccess {
    static Context make(std::stop_token token, std::optional<Clock::time_point> deadline,
                        std::shared_ptr<const void> link) {
        Context context;
        context.token_ = std::move(token);
        context.deadline_ = deadline;
        context.link_ = std::move(link);
        return context;
    }
};

namespace {

// The child's own stop source, stopped by the parent's token through the callback.
struct Link {
    std::stop_source source;
    std::optional<std::stop_callback<std::function<void()>>> parentCallback;
};

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<gostd::Error> Context::Err() const {
    if (token_.stop_requested()) return gostd::Canceled();
    if (deadline_ && Clock::now() >= *deadline_) return gostd::DeadlineExceeded();
    return std::nullopt;
}

namespace {

// `now + duration` without overflowing for the "forever" durations callers pass.
Clock::time_point after(Clock::duration duration) {
    auto now = Clock::now();
    if (duration > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + duration;
}

}  // namespace

std::optional<gostd::Error> Context::WaitFor(Clock::duration timeout) const {
    auto until = after(timeout);
    if (deadline_ && *deadline_ < until) until = *deadline_;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        if (auto err = Err()) return err;
        auto now = Clock::now();
        if (now >= until) return std::nullopt;
        // Waits in slices of at most an hour so that far-away times never overflow the clock
        // conversions inside the wait. Wakes on the token's stop (the condition variable registers
        // its own stop callback) or at the end of the slice.
        auto slice = until - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : until;
        if (token_.stop_possible()) {
            wake.wait_until(lock, token_, slice, [] { return false; });
        } else {
            wake.wait_until(lock, slice, [] { return false; });
        }
    }
}

gostd::Error Context::Wait() const {
    for (;;) {
        if (auto err = WaitFor(Clock::duration::max())) return *err;
    }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
    auto link = std::make_shared<Link>();
    if (parent.StopToken().stop_possible()) {
        // Runs at once when the parent is already cancelled.
        link->parentCallback.emplace(parent.StopToken(), [source = link->source]() mutable { source.request_stop(); });
    }
    std::optional<Clock::time_point> own;
    if (deadline != Clock::time_point::max()) own = deadline;
    auto context = ContextAccess::make(link->source.get_token(), earlier(parent.Deadline(), own), link);
    CancelFunc cancel = [source = link->source]() mutable { source.request_stop(); };
    return {std::move(context), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, after(timeout));
}

Context FromStopToken(std::stop_token token) { return ContextAccess::make(std::move(token), std::nullopt, nullptr); }

}  // namespace tarvelon::vlib::context
