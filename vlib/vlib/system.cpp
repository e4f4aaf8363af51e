#include "vlib/vlib/system.h"

#include <chrono>

#include "platform/gostd/multi_error.h"
#include "vlib/osinfo/osinfo.h"

namespace tarvelon::vlib::vlib {

using gostd::Error;

gostd::Error multiError::toError() const { return gostd::prefixedErrors(prefix_, errors_); }

gostd::Result<void> sysctlReadBinary(const platform::sysctl::KernelValues& values, std::string_view name,
                                     TimeValue& record) {
    auto bytes = values.valueByName(name);
    if (!bytes) return gostd::Unexpected(Error::fromErrno(bytes.error()));
    constexpr std::size_t kRecordSize = 12;  // 8-byte seconds, 4-byte microseconds
    if (bytes->empty()) return gostd::Unexpected(gostd::ErrEOF());
    if (bytes->size() < kRecordSize) return gostd::Unexpected(gostd::ErrUnexpectedEOF());
    auto little = [&](std::size_t offset, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value |= std::uint64_t{static_cast<unsigned char>((*bytes)[offset + i])} << (8 * i);
        }
        return value;
    };
    record.Sec = static_cast<std::int64_t>(little(0, 8));
    record.Usec = static_cast<std::int32_t>(static_cast<std::uint32_t>(little(8, 4)));
    return {};
}

gostd::Result<gostd::Time> readLastShutdownTime(const platform::sysctl::KernelValues& values) {
    TimeValue boot;
    if (auto read = sysctlReadBinary(values, "kern.boottime", boot); !read) return gostd::Unexpected(read.error());
    return gostd::Time::fromUnix(boot.Sec, std::int64_t{boot.Usec} * 1000);
}

std::function<gostd::Result<gostd::Time>()> getLastShutdownTime = [] {
    return readLastShutdownTime(platform::sysctl::systemKernelValues());
};

gostd::Result<std::uint64_t> GetTickCount64() {
    auto boot = osinfo::BootTime();
    if (!boot) return gostd::Unexpected(boot.error());
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t bootMs = boot->unixSeconds * 1000 + boot->nanoseconds / 1'000'000;
    return static_cast<std::uint64_t>(now > bootMs ? now - bootMs : 0);
}

}  // namespace tarvelon::vlib::vlib
