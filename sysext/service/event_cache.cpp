#include "sysext/service/event_cache.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvelon::sysext {

namespace {

// Seconds as whole nanoseconds. Windows beyond a billion seconds are cut there, so the arithmetic
// below cannot overflow; a window that is not a number counts as 0.
std::chrono::nanoseconds nanosecondsOf(double seconds) {
    if (!std::isfinite(seconds)) return std::chrono::nanoseconds(0);
    const double bounded = std::clamp(seconds, -1e9, 1e9);
    return std::chrono::nanoseconds(std::llround(bounded * 1e9));
}

}  // namespace

EventCache::Clock EventCache::systemClock() {
    return [] { return std::chrono::duration_cast<Nanoseconds>(std::chrono::system_clock::now().time_since_epoch()); };
}

EventCache::EventCache(Clock clock) : lastPrunedAt_(clock()), clock_(std::move(clock)) {}

std::optional<EventCache::Expires> EventCache::entry(std::string_view processName) const {
    const auto found = cache_.find(processName);
    if (found == cache_.end()) return std::nullopt;
    return found->second;
}

bool EventCache::shouldRecord(std::string_view processName, int maxRepetitions, double ttlSeconds) {
    const Nanoseconds now = clock_();
    bool record = false;
    if (maxRepetitions == 0) {
        record = false;
    } else if (maxRepetitions < 0) {
        record = true;
    } else {
        const Nanoseconds ttl = nanosecondsOf(ttlSeconds);
        const Nanoseconds step = ttl / maxRepetitions;
        const auto found = cache_.find(processName);
        if (found == cache_.end()) {
            cache_.emplace(std::string(processName), ttl == Nanoseconds(0) ? Expires{} : Expires{now + step});
            record = true;
        } else if (found->second.isNever()) {
            record = false;
        } else {
            // The expiry advances from its stored value, even when that lies in the past.
            const Nanoseconds expiry = *found->second.at;
            if (expiry > now + ttl - step || ttl == Nanoseconds(0)) {
                record = false;
            } else {
                found->second.at = expiry + step;
                record = true;
            }
        }
    }
    pruneIfDue(now);
    return record;
}

void EventCache::pruneIfDue(Nanoseconds now) {
    if (now - lastPrunedAt_ <= kPruneInterval) return;
    logger_.info("Pruning the Event Cache");
    std::erase_if(cache_, [now](const auto& entry) { return !entry.second.isNever() && *entry.second.at <= now; });
    lastPrunedAt_ = now;
}

}  // namespace tarvelon::sysext
