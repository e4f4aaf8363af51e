#pragma once

// The host's boot time, read once from the kernel value "kern.boottime" and kept for the life of
// the process. The system is read again after a failure, never after a success.

#include <atomic>
#include <cstdint>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "platform/sysctl/kernel_values.h"
#include "vlib/context/sleeper.h"

namespace tarvelon::vlib::osinfo {

namespace gostd = platform::gostd;

// Any source of the boot time, so that callers can replace the real one.
class BootTimeGetter {
public:
    virtual ~BootTimeGetter() = default;
    virtual gostd::Result<gostd::Time> BootTime() = 0;
};

// The kernel's boot time (whole seconds, local zone), tried up to five times with waits of 1 s,
// 1.5 s, 2.25 s and 3.375 s. A missing or malformed value fails with "invalid boot time", a failed
// read with its system error. Any thread may call it; concurrent first calls may each read.
class KernelBootTime final : public BootTimeGetter {
public:
    explicit KernelBootTime(const platform::sysctl::KernelValues& values = platform::sysctl::systemKernelValues(),
                            context::Sleeper& sleeper = context::systemSleeper())
        : values_(values), sleeper_(sleeper) {}

    gostd::Result<gostd::Time> BootTime() override;

private:
    gostd::Result<gostd::Time> readOnce();

    const platform::sysctl::KernelValues& values_;
    context::Sleeper& sleeper_;
    // Seconds since 1970; Go's zero time while nothing is cached.
    std::atomic<std::int64_t> cached_{gostd::Time::kZeroUnixSeconds};
};

// The process's boot time through one shared `KernelBootTime`.
gostd::Result<gostd::Time> BootTime();

}  // namespace tarvelon::vlib::osinfo
