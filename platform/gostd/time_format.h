#pragma once

// Go's time values as the agent side prints them: RFC 3339 in the local zone ("Z" when the offset
// is zero, "+01:00" otherwise), with or without the trimmed nanoseconds, and Go's zero time
// "0001-01-01T00:00:00Z".

#include <cstdint>
#include <string>

#include "platform/foundation/date.h"

namespace tarvelon::platform::gostd {

struct Time {
    // Go's zero time, January 1 of year 1, 00:00:00 UTC, in seconds since 1970.
    static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

    std::int64_t unixSeconds = kZeroUnixSeconds;
    std::int32_t nanoseconds = 0;  // 0 ..< 1e9
    bool utc = true;               // false: printed in the process's local zone (TZ)

    // The instants a time can hold, about 285 million years either side of 1970: far beyond any
    // real date, and small enough that milliseconds since 1970 and every calendar computation fit
    // in 64 bits. Entry points clamp to them.
    static constexpr std::int64_t kMinUnixSeconds = -(std::int64_t{1} << 53);
    static constexpr std::int64_t kMaxUnixSeconds = std::int64_t{1} << 53;

    static Time now();
    // Local-zone times, as Go's time.Unix and time.Now give them; clamped to the range above.
    static Time fromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0);
    // To the microsecond: a date carries no finer precision. Clamped to the range above; a date
    // that is not a number gives the zero time.
    static Time fromDate(foundation::Date date);

    bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanoseconds == 0; }
    Time inUTC() const {
        Time t = *this;
        t.utc = true;
        return t;
    }
    Time inLocal() const {
        Time t = *this;
        t.utc = false;
        return t;
    }
    // The zone offset in seconds east of UTC at this instant (0 for UTC).
    int offsetSeconds() const;
};

// time.RFC3339: "2026-12-15T19:32:30+01:00", "2026-12-15T18:32:30Z".
std::string formatRFC3339(const Time& time);
// time.RFC3339Nano: as RFC3339 with ".123456789" trailing zeros trimmed ("…:30.5Z", "…:30Z").
std::string formatRFC3339Nano(const Time& time);

// The calendar fields of an instant shifted by an offset, for callers that build other layouts
// (backup file names, for example). Seconds outside the range of `Time` are clamped to it.
struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second;
};
CivilTime civilTime(std::int64_t unixSeconds, int offsetSeconds = 0);

}  // namespace tarvelon::platform::gostd
