#pragma once

// Cancellation for the agent side: a `Context` is a stop token plus an optional deadline. Copies
// are cheap and share the cancellation. A context ends when its token is stopped (`Err()` is
// `gostd::Canceled()`) or when its deadline passes (`gostd::DeadlineExceeded()`); a child ends
// when its parent does, and its deadline is never later than the parent's.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(60));
//   if (auto err = ctx.Err()) return Unexpected(*err);
//
// Every wait of the library goes through a context (`WaitFor`, `Wait`) or a `Sleeper`
// (sleeper.h), so that cancelling a context wakes whoever waits under it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::context {

namespace gostd = platform::gostd;

using Clock = std::chrono::steady_clock;

class Context {
public:
    // A context that never ends (Go's context.Background()).
    Context() = default;

    // The token stopped when this context is cancelled (or its parent is). A default token for a
    // context that cannot be cancelled.
    std::stop_token StopToken() const { return token_; }
    std::optional<Clock::time_point> Deadline() const { return deadline_; }

    // Why the context ended, or none while it runs. A cancellation wins over a deadline that
    // passes later; a deadline that has passed gives DeadlineExceeded.
    std::optional<gostd::Error> Err() const;
    bool Done() const { return Err().has_value(); }

    // Blocks until the context ends or `timeout` passes, whichever comes first. Returns the
    // context's error when it ended, none when the time passed first.
    std::optional<gostd::Error> WaitFor(Clock::duration timeout) const;
    // Blocks until the context ends. A context that can never end blocks forever.
    gostd::Error Wait() const;

private:
    friend struct ContextAccess;
    std::stop_token token_;
    std::optional<Clock::time_point> deadline_;
    // Keeps the child's stop source and its link to the parent alive as long as any copy lives.
    std::shared_ptr<const void> link_;
};

// Go's context.Background().
inline Context Background() { return {}; }

// Cancels its context when called; calling again does nothing. Copies share the cancellation.
using CancelFunc = std::function<void()>;

// A child that ends when `parent` does or when `cancel` is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, when earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// A child that also ends `timeout` from now.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A context cancelled by `token` (for threads that already own a std::stop_source).
Context FromStopToken(std::stop_token token);

}  // namespace tarvelon::vlib::context
