#include "platform/sysctl/kernel_values.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace tarvelon::platform::sysctl {

namespace {

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t readLittleEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The "btime" line of procfs's stat file: seconds since 1970 at boot. A stat file without a
// usable line gives an empty value: the name is known, its value is missing.
tl::expected<std::string, int> bootTime(const std::string& procRoot) {
    std::ifstream stat(procRoot + "/stat");
    if (!stat) return tl::unexpected(errno != 0 ? errno : EIO);
    std::string line;
    while (std::getline(stat, line)) {
        constexpr std::string_view kKey = "btime ";
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        std::int64_t seconds = 0;
        const char* first = line.data() + kKey.size();
        const char* last = line.data() + line.size();
        const auto [end, error] = std::from_chars(first, last, seconds);
        if (error != std::errc() || end != last || seconds <= 0) return std::string();
        return encodeTimeValue(seconds, 0);
    }
    return std::string();
}

// 1 when the processor reports that it runs under a hypervisor (the "hypervisor" flag of procfs's
// cpuinfo), else 0, as an unsigned 32-bit value.
tl::expected<std::string, int> hypervisorPresent(const std::string& procRoot) {
    std::ifstream cpuinfo(procRoot + "/cpuinfo");
    if (!cpuinfo) return tl::unexpected(errno != 0 ? errno : EIO);
    std::uint32_t present = 0;
    std::string line;
    while (present == 0 && std::getline(cpuinfo, line)) {
        if (line.compare(0, 5, "flags") != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream flags(line.substr(colon + 1));
        for (std::string flag; flags >> flag;) {
            if (flag == "hypervisor") present = 1;
        }
    }
    std::string bytes;
    appendLittleEndian(bytes, present, 4);
    return bytes;
}

}  // namespace

tl::expected<std::string, int> SystemKernelValues::valueByName(std::string_view name) const {
    if (name == "kern.boottime") return bootTime(procRoot_);
    if (name == "kern.hv_vmm_present") return hypervisorPresent(procRoot_);
    return tl::unexpected(ENOENT);
}

const KernelValues& systemKernelValues() {
    static const SystemKernelValues* const values = new SystemKernelValues;
    return *values;
}

std::string encodeTimeValue(std::int64_t seconds, std::int32_t microseconds) {
    std::string bytes;
    appendLittleEndian(bytes, static_cast<std::uint64_t>(seconds), 8);
    appendLittleEndian(bytes, static_cast<std::uint32_t>(microseconds), 4);
    appendLittleEndian(bytes, 0, 4);
    return bytes;
}

std::optional<TimeValue> decodeTimeValue(std::string_view bytes) {
    if (bytes.size() != 16) return std::nullopt;
    TimeValue value;
    value.seconds = static_cast<std::int64_t>(readLittleEndian(bytes.substr(0, 8)));
    value.microseconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(readLittleEndian(bytes.substr(8, 4))));
    return value;
}

}  // namespace tarvelon::platform::sysctl
