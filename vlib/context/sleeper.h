#pragma once

// Pauses of the agent side go through a `Sleeper`, so that tests replace real time: the system
// sleeper blocks on the context (cancelling it wakes the pause at once); `FakeSleeper` returns at
// once and records what was asked.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vlib/context/context.h"

namespace tarvelon::vlib::context {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Pauses for `duration` or until `context` ends. Returns the context's error when it ended
    // first (or had already ended), none when the whole pause passed.
    virtual std::optional<gostd::Error> Sleep(const Context& context, Clock::duration duration) = 0;
};

// Real time: waits on the context.
class SystemSleeper final : public Sleeper {
public:
    std::optional<gostd::Error> Sleep(const Context& context, Clock::duration duration) override;
};

// The process's one system sleeper (stateless, never destroyed).
Sleeper& systemSleeper();

// For tests: records every pause and returns at once. `onSleep`, when set, runs first with the
// pause (a test cancels a context there to model a cancellation during the pause); the context's
// error is then returned as a real pause would.
class FakeSleeper final : public Sleeper {
public:
    std::optional<gostd::Error> Sleep(const Context& context, Clock::duration duration) override {
        std::function<void(Clock::duration)> hook;
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(duration);
            hook = onSleep_;
        }
        if (hook) hook(duration);
        return context.Err();
    }

    void setOnSleep(std::function<void(Clock::duration)> hook) {
        std::lock_guard lock(mutex_);
        onSleep_ = std::move(hook);
    }

    std::vector<Clock::duration> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::duration> pauses_;
    std::function<void(Clock::duration)> onSleep_;
};

}  // namespace tarvelon::vlib::context
