#include "vlib/osinfo/osinfo.h"

namespace tarvelon::vlib::osinfo {

namespace {

constexpr int kAttempts = 5;
constexpr auto kFirstWait = std::chrono::milliseconds(1000);

}  // namespace

gostd::Result<gostd::Time> KernelBootTime::readOnce() {
    auto bytes = values_.valueByName("kern.boottime");
    if (!bytes) return gostd::Unexpected(gostd::Error::fromErrno(bytes.error()));
    const auto value = platform::sysctl::decodeTimeValue(*bytes);
    if (!value || value->seconds <= 0) return gostd::Unexpected(gostd::Error("invalid boot time"));
    // Microseconds are ignored: the boot time is a whole second.
    return gostd::Time::fromUnix(value->seconds);
}

gostd::Result<gostd::Time> KernelBootTime::BootTime() {
    if (const auto seconds = cached_.load(); seconds != gostd::Time::kZeroUnixSeconds) {
        return gostd::Time::fromUnix(seconds);
    }
    auto wait = kFirstWait;
    for (int attempt = 1;; ++attempt) {
        auto result = readOnce();
        cached_.store(result ? result->unixSeconds : gostd::Time::kZeroUnixSeconds);
        if (result || attempt == kAttempts) return result;
        sleeper_.Sleep(context::Background(), wait);
        wait = std::chrono::milliseconds(wait.count() * 3 / 2);
    }
}

gostd::Result<gostd::Time> BootTime() {
    static KernelBootTime* const bootTime = new KernelBootTime;
    return bootTime->BootTime();
}

}  // namespace tarvelon::vlib::osinfo
