#pragma once

// The statistics block that the first batch of every export carries under "metrics": how many
// events the event manager processed and filtered, how long their handling took over the last five
// minutes, the extension's memory, and the processor load averages of the extension and the host.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/config/siem_metrics.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json_stream.h"
#include "sysext/export/resource_monitor.h"

namespace tarvelon::sysext {

struct EventStats {
    struct Analysis {
        double eventsProcessedPerMinute = 0;
        double minProcessingTime = 0;
        double maxProcessingTime = 0;
        double averageProcessingTime = 0;
        std::uint64_t eventsProcessed = 0;
        std::int64_t eventsFiltered = 0;
        std::optional<common::SIEMMetrics> logEventMetrics;

        // Fills the four timing values from the handling times (seconds); all 0 without any.
        void applyProcessingTimes(const std::vector<double>& durations);
    };
    struct Memory {
        std::uint64_t totalMemory = 0;  // the extension's virtual size
        std::uint64_t memoryUsage = 0;  // the extension's resident size
    };
    struct Os {
        struct CpuLoad {
            std::optional<double> loadAverage1;
            std::optional<double> loadAverage5;
            std::optional<double> loadAverage15;
        };
        CpuLoad sysexLoad;
        CpuLoad systemLoad;

        Os() = default;
        // The six averages, the extension's first; sheds both histories.
        explicit Os(ResourceMonitor& monitor);
    };

    Analysis analysis;
    Memory memory;
    Os os;

    // {"Analysis": {...}, "Memory": {...}, "Os": {...}}; absent values are left out. Throws
    // EncodingError for a value that is not finite.
    void writeJSON(platform::foundation::JSONStreamWriter& writer) const;
};

// The event manager's counters and handling times. Touched only from the event manager's
// serialised context: it holds no lock of its own (the monitor has its own).
class EventMetrics {
public:
    // The process's metrics with a new system monitor, sampling every 5 seconds.
    EventMetrics();
    // Metrics over a monitor as it is: it samples only if its owner started it.
    EventMetrics(std::shared_ptr<ResourceMonitor> monitor, platform::foundation::Clock clock);

    // The block of the next export or dump: timings of the last 300 seconds, memory and loads.
    // Drops older handling times and zeroes `eventsFiltered`; `eventsProcessed` stays.
    EventStats makeStats();

    const std::shared_ptr<ResourceMonitor>& resourceMonitor() const { return resourceMonitor_; }

    std::uint64_t eventsProcessed = 0;
    std::int64_t eventsFiltered = 0;
    // Per timed message: seconds its handling took, and when the handling began; in time order.
    std::deque<std::pair<double, platform::foundation::Date>> eventProcessingTimes;

private:
    std::shared_ptr<ResourceMonitor> resourceMonitor_;
    platform::foundation::Clock clock_;
};

}  // namespace tarvelon::sysext
