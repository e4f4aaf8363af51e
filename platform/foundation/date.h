#pragma once

#include <compare>
#include <functional>

namespace tarvelon::platform::foundation {

// A point in time as seconds since 2001-01-01T00:00:00Z, the form in which dates cross files and
// processes. The double is kept exactly: upload results are matched by equality after a round trip.
struct Date {
    static constexpr double kSecondsFrom1970To2001 = 978307200.0;

    double timeIntervalSinceReferenceDate = 0;

    static Date now();
    static Date fromUnixTime(double secondsSince1970) { return Date{secondsSince1970 - kSecondsFrom1970To2001}; }
    double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + kSecondsFrom1970To2001; }
    double timeIntervalSince(Date other) const {
        return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate;
    }

    friend bool operator==(Date, Date) = default;
    friend auto operator<=>(Date a, Date b) {
        return a.timeIntervalSinceReferenceDate <=> b.timeIntervalSinceReferenceDate;
    }
};

// Injected wherever a component reads the time, so that tests are exact.
using Clock = std::function<Date()>;
inline Clock systemClock() {
    return [] { return Date::now(); };
}

}  // namespace tarvelon::platform::foundation
