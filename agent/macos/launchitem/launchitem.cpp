#include "agent/macos/launchitem/launchitem.h"

#include <charconv>
#include <chrono>

namespace tarvelon::agent::launchitem {

namespace gostd = platform::gostd;

std::optional<int> exitStatusOf(const gostd::Error& error) {
    constexpr std::string_view prefix = "exit status ";
    const std::string& text = error.text();
    if (text.starts_with(prefix)) {
        int status = 0;
        const char* begin = text.data() + prefix.size();
        const char* end = text.data() + text.size();
        const auto [at, failure] = std::from_chars(begin, end, status);
        if (failure == std::errc() && at == end && begin != end) return status;
    }
    for (const auto& cause : error.causes()) {
        if (auto status = exitStatusOf(cause)) return status;
    }
    return std::nullopt;
}

gostd::Result<void> Enable(const std::string& target, vlib::command::Runner& runner) {
    auto ran = runner.ExecuteWithTimeout(std::chrono::hours(1), "launchctl", {"enable", target});
    if (ran) return {};
    const auto status = exitStatusOf(ran.error());
    if (status == 1) return gostd::Unexpected(gostd::Error("this command requires privileged permissions"));
    if (status == 64) return gostd::Unexpected(gostd::Error("not enough or improper arguments given"));
    return gostd::Unexpected(ran.error());
}

}  // namespace tarvelon::agent::launchitem
