#pragma once

// Boot time, uptime and the error that lists several errors.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "platform/sysctl/kernel_values.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

// Several failures as one: the prefix, then the texts joined by "; ".
class multiError {
public:
    multiError(std::string prefix, std::vector<gostd::Error> errors)
        : prefix_(std::move(prefix)), errors_(std::move(errors)) {}
    std::string Error() const { return toError().text(); }
    const std::vector<gostd::Error>& Errors() const { return errors_; }
    // As an error value, every failure kept as a cause.
    gostd::Error toError() const;

private:
    std::string prefix_;
    std::vector<gostd::Error> errors_;
};

// The time record that "kern.boottime" holds.
struct TimeValue {
    std::int64_t Sec = 0;
    std::int32_t Usec = 0;
};

// Reads the kernel value `name` as raw bytes and decodes them little-endian into `record`: a read
// failure is the system error; too few bytes are "EOF" (none) or "unexpected EOF".
gostd::Result<void> sysctlReadBinary(const platform::sysctl::KernelValues& values, std::string_view name,
                                     TimeValue& record);

// The system's boot time from "kern.boottime", in the local zone.
gostd::Result<gostd::Time> readLastShutdownTime(const platform::sysctl::KernelValues& values);

// The function through which the agent reads it; tests replace it.
extern std::function<gostd::Result<gostd::Time>()> getLastShutdownTime;

// Whole milliseconds since the boot time of package osinfo.
gostd::Result<std::uint64_t> GetTickCount64();

}  // namespace tarvelon::vlib::vlib
