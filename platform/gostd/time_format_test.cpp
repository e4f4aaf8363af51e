#include "platform/gostd/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

namespace tarvelon::platform::gostd {
namespace {

// A time zone for this test's process (each test runs in its own process).
void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

constexpr std::int64_t kRotationInstant = 1797363150;  // 2026-12-15T19:32:30Z

TEST(GoTime, RFC3339InUTCUsesZ) {
    useZone("UTC");
    const Time t = Time::fromUnix(kRotationInstant, 123'000'000);
    EXPECT_EQ(formatRFC3339(t), "2026-12-15T19:32:30Z");
    EXPECT_EQ(formatRFC3339Nano(t), "2026-12-15T19:32:30.123Z");
    EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(kRotationInstant, 1)), "2026-12-15T19:32:30.000000001Z");
    EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(kRotationInstant)), "2026-12-15T19:32:30Z");
}

TEST(GoTime, RFC3339InAZoneEastOfUTCShowsTheOffset) {
    useZone("<+01>-1");
    const Time t = Time::fromUnix(kRotationInstant, 500'000'000);
    EXPECT_EQ(formatRFC3339(t), "2026-12-15T20:32:30+01:00");
    EXPECT_EQ(formatRFC3339Nano(t), "2026-12-15T20:32:30.5+01:00");
    // The same instant asked for in UTC.
    EXPECT_EQ(formatRFC3339(t.inUTC()), "2026-12-15T19:32:30Z");
}

TEST(GoTime, RFC3339FollowsDaylightSavingAndWestOffsets) {
    useZone("<-0530>5:30");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(kRotationInstant)), "2026-12-15T14:02:30-05:30");
    useZone("Europe/Paris");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(1782907200)), "2026-07-01T14:00:00+02:00");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(kRotationInstant)), "2026-12-15T20:32:30+01:00");
}

TEST(GoTime, ZeroTimeAndDates) {
    useZone("<+01>-1");
    const Time zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
    EXPECT_FALSE(Time::fromUnix(0).isZero());
    EXPECT_EQ(formatRFC3339(Time::fromUnix(0).inUTC()), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(-1).inUTC()), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(951782400).inUTC()), "2000-02-29T00:00:00Z");

    const auto date = foundation::Date::fromUnixTime(static_cast<double>(kRotationInstant) + 0.25);
    const Time fromDate = Time::fromDate(date);
    EXPECT_EQ(fromDate.unixSeconds, kRotationInstant);
    EXPECT_EQ(fromDate.nanoseconds, 250'000'000);
    EXPECT_EQ(formatRFC3339(fromDate), "2026-12-15T20:32:30+01:00");
}

TEST(GoTime, ExtremeInstantsAndNaNAreClampedRatherThanOverflowing) {
    useZone("UTC");
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Row {
        const char* name;
        Time time;
        std::int64_t unixSeconds;
        std::int32_t nanoseconds;
    };
    const Row rows[] = {
        {"largest seconds and nanoseconds", Time::fromUnix(kMax, kMax), Time::kMaxUnixSeconds, 0},
        {"smallest seconds and nanoseconds", Time::fromUnix(kMin, kMin), Time::kMinUnixSeconds, 0},
        {"nanoseconds alone overflowing", Time::fromUnix(0, kMin), -9223372037, 145'224'192},
        {"+infinity", Time::fromDate(foundation::Date{std::numeric_limits<double>::infinity()}), Time::kMaxUnixSeconds,
         0},
        {"-infinity", Time::fromDate(foundation::Date{-std::numeric_limits<double>::infinity()}), Time::kMinUnixSeconds,
         0},
        {"huge date", Time::fromDate(foundation::Date{1e300}), Time::kMaxUnixSeconds, 0},
        {"NaN", Time::fromDate(foundation::Date{std::nan("")}), Time::kZeroUnixSeconds, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.time.unixSeconds, row.unixSeconds);
        EXPECT_EQ(row.time.nanoseconds, row.nanoseconds);
        // Every clamped time prints, in its zone and in UTC.
        EXPECT_FALSE(formatRFC3339Nano(row.time).empty());
        EXPECT_FALSE(formatRFC3339(row.time.inUTC()).empty());
    }
    EXPECT_EQ(formatRFC3339(Time::fromDate(foundation::Date{std::nan("")}).inUTC()), "0001-01-01T00:00:00Z");
    // The calendar conversion clamps too, with an offset on top.
    const CivilTime largest = civilTime(kMax, 14 * 3600);
    EXPECT_EQ(largest.year, civilTime(Time::kMaxUnixSeconds, 14 * 3600).year);
    EXPECT_GT(largest.year, 285'000'000);
    EXPECT_LT(civilTime(kMin, -12 * 3600).year, -285'000'000);
}

}  // namespace
}  // namespace tarvelon::platform::gostd
