#include "vlib/version/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace tarvelon::vlib::version {

namespace {

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Go's strconv.Atoi, 0 for anything it refuses (empty, not a number, out of range).
std::int64_t number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

}  // namespace

int compare(std::string_view first, std::string_view second) {
    auto a = split(first);
    auto b = split(second);
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = number(a[i]);
        const auto y = number(b[i]);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

}  // namespace tarvelon::vlib::version
