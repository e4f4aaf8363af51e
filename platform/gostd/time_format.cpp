#include "platform/gostd/time_format.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tarvelon::platform::gostd {

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t clampSeconds(std::int64_t seconds) {
    return std::clamp(seconds, Time::kMinUnixSeconds, Time::kMaxUnixSeconds);
}

void appendNumber(std::string& out, std::int64_t value, int width) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
    out.append(buf, static_cast<std::size_t>(n));
}

std::string format(const Time& time, bool withNanoseconds) {
    const int offset = time.offsetSeconds();
    const CivilTime c = civilTime(time.unixSeconds, offset);
    std::string out;
    out.reserve(36);
    appendNumber(out, c.year, 4);
    out += '-';
    appendNumber(out, c.month, 2);
    out += '-';
    appendNumber(out, c.day, 2);
    out += 'T';
    appendNumber(out, c.hour, 2);
    out += ':';
    appendNumber(out, c.minute, 2);
    out += ':';
    appendNumber(out, c.second, 2);
    if (withNanoseconds && time.nanoseconds != 0) {
        std::string fraction;
        appendNumber(fraction, time.nanoseconds, 9);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        const int minutes = std::abs(offset) / 60;
        out += offset < 0 ? '-' : '+';
        appendNumber(out, minutes / 60, 2);
        out += ':';
        appendNumber(out, minutes % 60, 2);
    }
    return out;
}

}  // namespace

Time Time::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnix(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Time Time::fromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    // Both parts are clamped before they are added, so no sum can overflow.
    std::int64_t carry = nanoseconds / kBillion;
    std::int64_t fraction = nanoseconds % kBillion;
    if (fraction < 0) fraction += kBillion, --carry;
    const std::int64_t whole = clampSeconds(seconds) + carry;
    Time t;
    t.unixSeconds = clampSeconds(whole);
    t.nanoseconds =
        t.unixSeconds == whole && clampSeconds(seconds) == seconds ? static_cast<std::int32_t>(fraction) : 0;
    t.utc = false;
    return t;
}

Time Time::fromDate(foundation::Date date) {
    const double unix = date.timeIntervalSince1970();
    if (std::isnan(unix)) return fromUnix(kZeroUnixSeconds);
    if (unix <= static_cast<double>(kMinUnixSeconds)) return fromUnix(kMinUnixSeconds);
    if (unix >= static_cast<double>(kMaxUnixSeconds)) return fromUnix(kMaxUnixSeconds);
    const double whole = std::floor(unix);
    // A date holds about a tenth of a microsecond at today's magnitudes; rounding to whole
    // microseconds keeps 0.123 from reading as 0.122999.
    const auto micros = static_cast<std::int64_t>(std::llround((unix - whole) * 1e6));
    return fromUnix(static_cast<std::int64_t>(whole), micros * 1000);
}

int Time::offsetSeconds() const {
    if (utc) return 0;
    const auto seconds = static_cast<time_t>(unixSeconds);
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff);
}

CivilTime civilTime(std::int64_t unixSeconds, int offsetSeconds) {
    const std::int64_t shifted = clampSeconds(unixSeconds) + offsetSeconds;
    const std::int64_t days = floorDiv(shifted, 86400);
    const std::int64_t secondOfDay = shifted - days * 86400;
    // Days to civil date in the proleptic Gregorian calendar (H. Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilTime{year,
                     static_cast<int>(month),
                     static_cast<int>(day),
                     static_cast<int>(secondOfDay / 3600),
                     static_cast<int>(secondOfDay / 60 % 60),
                     static_cast<int>(secondOfDay % 60)};
}

std::string formatRFC3339(const Time& time) { return format(time, false); }

std::string formatRFC3339Nano(const Time& time) { return format(time, true); }

}  // namespace tarvelon::platform::gostd
