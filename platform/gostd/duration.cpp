#include "platform/gostd/duration.h"

#include <cstdint>
#include <tuple>
#include <utility>

namespace tarvelon::platform::gostd {

namespace {

// Writes the fraction v / 10^precision (".25") before position w of buf, trailing zeros and a
// bare point left out; returns the new position and the integer part.
std::pair<int, std::uint64_t> formatFraction(char* buf, int w, std::uint64_t v, int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return {w, v};
}

int formatInteger(char* buf, int w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
    char buf[32];
    int w = sizeof buf;
    const std::int64_t d = duration.count();
    const bool negative = d < 0;
    // Two's complement negation keeps the smallest value right.
    std::uint64_t u = negative ? ~static_cast<std::uint64_t>(d) + 1 : static_cast<std::uint64_t>(d);
    constexpr std::uint64_t kSecond = 1'000'000'000;

    if (u < kSecond) {
        int precision = 0;
        buf[--w] = 's';
        if (u == 0) return "0s";
        if (u < 1'000) {
            buf[--w] = 'n';
        } else if (u < 1'000'000) {
            precision = 3;
            buf[--w] = '\xB5';  // U+00B5 micro sign
            buf[--w] = '\xC2';
        } else {
            precision = 6;
            buf[--w] = 'm';
        }
        std::tie(w, u) = formatFraction(buf, w, u, precision);
        w = formatInteger(buf, w, u);
    } else {
        buf[--w] = 's';
        std::tie(w, u) = formatFraction(buf, w, u, 9);
        w = formatInteger(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = formatInteger(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = formatInteger(buf, w, u);
            }
        }
    }
    if (negative) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

}  // namespace tarvelon::platform::gostd
