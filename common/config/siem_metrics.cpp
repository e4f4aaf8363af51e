#include "common/config/siem_metrics.h"

#include <limits>

namespace tarvelon::common {

namespace {
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
}  // namespace

SIEMMetrics operator+(const SIEMMetrics& a, const SIEMMetrics& b) {
    return SIEMMetrics{
        saturatingAdd(a.eventsProcessed, b.eventsProcessed),
        saturatingAdd(a.bytesProcessed, b.bytesProcessed),
        saturatingAdd(a.bytesWrittenToDisk, b.bytesWrittenToDisk),
        saturatingAdd(a.eventsWrittenToDisk, b.eventsWrittenToDisk),
        saturatingAdd(a.eventsDropped, b.eventsDropped),
        saturatingAdd(a.eventsFiltered, b.eventsFiltered),
        saturatingAdd(a.eventsFilesDeleted, b.eventsFilesDeleted),
    };
}

}  // namespace tarvelon::common
