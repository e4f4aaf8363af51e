#include "vlib/vlib/memory.h"

#include <malloc.h>

#include <fstream>
#include <sstream>

#include "platform/gostd/format.h"

namespace tarvelon::vlib::vlib {

namespace {

// A "<key>: <n> kB" line of /proc/self/status, in bytes; 0 when absent.
std::uint64_t statusBytes(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kilobytes = 0;
        fields >> kilobytes;
        return kilobytes * 1024;
    }
    return 0;
}

}  // namespace

std::string ValueWithUnit::HumanizeWithPrefixes(const std::vector<std::string>& prefixes, double base) {
    if (base == 0) return gostd::Sprintf("%g %s", Value, Unit);
    std::size_t prefix = 0;
    while (Value + 1 / base >= base && prefix + 1 < prefixes.size()) {
        Value /= base;
        ++prefix;
    }
    return gostd::Sprintf("%.4g %s%s", Value, prefix < prefixes.size() ? prefixes[prefix] : std::string(), Unit);
}

const std::vector<std::string>& binaryPrefixes() {
    static const std::vector<std::string> prefixes{"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    return prefixes;
}

std::string SystemMemoryStats::String() const {
    ValueWithUnit available{static_cast<double>(AvailableBytes), "B"};
    ValueWithUnit total{static_cast<double>(TotalBytes), "B"};
    return gostd::Sprintf("available memory: %s of %s", available.HumanizeWithPrefixes(binaryPrefixes(), 1024),
                          total.HumanizeWithPrefixes(binaryPrefixes(), 1024));
}

std::optional<gostd::Error> SampleMemoryStats(MemoryStats& stats) {
    const struct mallinfo2 heap = ::mallinfo2();
    std::string status;
    {
        std::ifstream in("/proc/self/status");
        std::ostringstream text;
        text << in.rdbuf();
        status = text.str();
    }
    stats.AvailableBytes = 0;
    stats.TotalBytes = 0;
    stats.RuntimeHeapSys = heap.arena + heap.hblkhd;
    stats.RuntimeHeapInuse = heap.uordblks + heap.hblkhd;
    stats.RuntimeHeapAlloc = stats.RuntimeHeapInuse;
    stats.RuntimeHeapIdle = heap.fordblks;
    stats.RuntimeHeapReleased = heap.keepcost;
    stats.RuntimeStackInuse = statusBytes(status, "VmStk");
    stats.RuntimeStackSys = stats.RuntimeStackInuse;
    stats.RuntimeGCSys = statusBytes(status, "VmPTE");
    stats.RuntimeSys = statusBytes(status, "VmData") + stats.RuntimeStackSys;
    const std::uint64_t accounted = stats.RuntimeHeapSys + stats.RuntimeStackSys;
    stats.RuntimeOtherSys = stats.RuntimeSys > accounted ? stats.RuntimeSys - accounted : 0;
    return gostd::Error("not implemented");
}

}  // namespace tarvelon::vlib::vlib
