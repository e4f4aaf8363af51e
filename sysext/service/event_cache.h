#pragma once

// The throttle on how often one process name is recorded: a name may be recorded `maxRepetitions`
// times at once, then once per `ttl / maxRepetitions` while it keeps occurring. Each name keeps an
// expiry that every recorded occurrence pushes one step further; an occurrence is refused while
// the expiry lies more than `ttl` minus one step ahead. Times are whole nanoseconds so that the
// steps add up exactly (0.4 s added 150 times is 60 s, not a hair more).
//
// Not synchronised: it belongs to the event manager's executor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/oslog/logger.h"

namespace tarvelon::sysext {

class EventCache {
public:
    using Nanoseconds = std::chrono::nanoseconds;
    // Wall-clock time since 1970.
    using Clock = std::function<Nanoseconds()>;
    static Clock systemClock();

    static constexpr Nanoseconds kPruneInterval = std::chrono::seconds(120);

    // The expiry of a name: a time, or never (a window of length 0 lets a name through once).
    struct Expires {
        std::optional<Nanoseconds> at;
        bool isNever() const { return !at; }
        friend bool operator==(const Expires&, const Expires&) = default;
    };

    explicit EventCache(Clock clock = systemClock());

    // True when this occurrence of the process name is to be recorded. maxRepetitions 0 refuses
    // and a negative one records, neither storing anything. Prunes when due, whatever the answer.
    bool shouldRecord(std::string_view processName, int maxRepetitions, double ttlSeconds);

    // The stored expiry of a name, if any.
    std::optional<Expires> entry(std::string_view processName) const;
    std::size_t count() const { return cache_.size(); }

private:
    void pruneIfDue(Nanoseconds now);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, Expires, NameHash, std::equal_to<>> cache_;  // keyed by process name
    platform::oslog::Logger logger_{"event-cache"};
    Nanoseconds lastPrunedAt_;
    Clock clock_;
};

}  // namespace tarvelon::sysext
