#pragma once

// Races an operation against a timer. The caller resumes with whichever finishes first; the loser
// is cancelled (its stop token requested) and waited for on a thread of its own, after the caller
// has resumed, so an operation that cannot be interrupted costs a thread but never the caller's time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvelon::app {

// The first outcome of a race: the operation's value, the error it raised, or the timer.
template <class T>
struct TimeoutTaskResult {
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    std::variant<T, std::exception_ptr, Timeout> outcome;

    static TimeoutTaskResult success(T value) {
        return {std::variant<T, std::exception_ptr, Timeout>(std::in_place_index<0>, std::move(value))};
    }
    static TimeoutTaskResult failure(std::exception_ptr error) {
        return {std::variant<T, std::exception_ptr, Timeout>(std::in_place_index<1>, std::move(error))};
    }
    static TimeoutTaskResult timeout() {
        return {std::variant<T, std::exception_ptr, Timeout>(std::in_place_index<2>)};
    }

    bool isSuccess() const { return outcome.index() == 0; }
    bool isFailure() const { return outcome.index() == 1; }
    bool isTimeout() const { return outcome.index() == 2; }
    const T& value() const { return std::get<0>(outcome); }
    std::exception_ptr error() const { return std::get<1>(outcome); }
};

// The longest timer: its nanoseconds must fit in 64 unsigned bits. Longer requests are clamped.
inline constexpr std::uint64_t kLongestTimeoutSeconds = 18'446'744'073;

// Runs `operation(stop)` against a timer of `seconds` (none: no timer, the operation's outcome
// however long it takes; 0: a timeout unless the operation has already finished). Never throws,
// and the caller cannot cancel it. The operation should watch its stop token: it is requested when
// the timer wins.
template <class Operation>
auto withTimeout(std::optional<std::uint64_t> seconds, Operation operation)
    -> TimeoutTaskResult<std::invoke_result_t<Operation, std::stop_token>> {
    using T = std::invoke_result_t<Operation, std::stop_token>;
    using Result = TimeoutTaskResult<T>;

    struct Race {
        std::mutex mutex;  // guards first
        std::condition_variable_any changed;
        std::optional<Result> first;
        std::promise<Result> caller;
        std::stop_source children;

        void finish(Result result) {
            std::lock_guard lock(mutex);
            if (first) return;
            first = result;
            caller.set_value(std::move(result));
            changed.notify_all();
        }
    };
    auto race = std::make_shared<Race>();
    auto resumed = race->caller.get_future();

    auto runChildren = [race, seconds](Operation& operation) {
        // Children join at the end of this scope: the race ends only after both have ended.
        std::jthread timerChild;
        std::jthread operationChild([race, operation = std::move(operation)]() mutable {
            try {
                race->finish(Result::success(operation(race->children.get_token())));
            } catch (...) {
                race->finish(Result::failure(std::current_exception()));
            }
        });
        if (seconds) {
            timerChild = std::jthread([race, limit = std::min(*seconds, kLongestTimeoutSeconds)] {
                {
                    const auto stop = race->children.get_token();
                    std::unique_lock lock(race->mutex);
                    // Beyond a century the timer ends only by cancellation: the clock cannot add it.
                    constexpr std::uint64_t century = 100ull * 365 * 24 * 3600;
                    if (limit <= century) {
                        const auto end =
                            std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<std::int64_t>(limit));
                        race->changed.wait_until(lock, stop, end, [] { return false; });
                    } else {
                        race->changed.wait(lock, stop, [] { return false; });
                    }
                }
                // A cancelled timer still yields timeout; by then the race is decided.
                race->finish(Result::timeout());
            });
        }
        {
            std::unique_lock lock(race->mutex);
            race->changed.wait(lock, [&race] { return race->first.has_value(); });
        }
        race->children.request_stop();
    };
    auto runRace = [race, runChildren, operation = std::move(operation)]() mutable {
        try {
            runChildren(operation);
        } catch (...) {
            // No thread for a child: the caller still gets an outcome.
            race->finish(Result::failure(std::current_exception()));
        }
    };
    try {
        std::thread(std::move(runRace)).detach();
    } catch (...) {
        return Result::failure(std::current_exception());
    }
    return resumed.get();
}

}  // namespace tarvelon::app
