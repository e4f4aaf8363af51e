#pragma once

// Kernel values by name, as the platform's sysctl interface gives them: the value's bytes in the
// platform's own layout (little-endian records), or the errno of a failed read (ENOENT for a name
// the kernel does not know). Known names:
//   "kern.boottime": the boot time as the platform's 16-byte time record (seconds as a 64-bit
//   integer, microseconds as a 32-bit integer, 4 bytes of padding), read from procfs's "btime";
//   empty when procfs has no usable "btime" line.
//   "kern.hv_vmm_present": 1 under a hypervisor (the processor's "hypervisor" flag in procfs's
//   cpuinfo), else 0, as a 4-byte unsigned integer.
// Callers take a `const KernelValues&` so that tests replace the source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarvelon::platform::sysctl {

class KernelValues {
public:
    virtual ~KernelValues() = default;
    virtual tl::expected<std::string, int> valueByName(std::string_view name) const = 0;
};

// This machine's values, read from procfs under `procRoot` on every call.
class SystemKernelValues final : public KernelValues {
public:
    explicit SystemKernelValues(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
    tl::expected<std::string, int> valueByName(std::string_view name) const override;

private:
    std::string procRoot_;
};

// The process's one source of this machine's values (never destroyed).
const KernelValues& systemKernelValues();

// The platform's time record (struct timeval): 16 little-endian bytes.
std::string encodeTimeValue(std::int64_t seconds, std::int32_t microseconds);
struct TimeValue {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};
// Reads a time record; none when `bytes` is not exactly one record.
std::optional<TimeValue> decodeTimeValue(std::string_view bytes);

}  // namespace tarvelon::platform::sysctl
