#include "sysext/export/event_stats.h"

#include <algorithm>

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

namespace {

constexpr double kWindowSeconds = 300;

void writeLoad(fnd::JSONStreamWriter& writer, std::string_view key, const EventStats::Os::CpuLoad& load) {
    writer.key(key);
    writer.beginObject();
    if (load.loadAverage1) writer.memberNumber("load_average1", *load.loadAverage1);
    if (load.loadAverage5) writer.memberNumber("load_average5", *load.loadAverage5);
    if (load.loadAverage15) writer.memberNumber("load_average15", *load.loadAverage15);
    writer.endObject();
}

}  // namespace

void EventStats::Analysis::applyProcessingTimes(const std::vector<double>& durations) {
    if (durations.empty()) {
        eventsProcessedPerMinute = minProcessingTime = maxProcessingTime = averageProcessingTime = 0;
        return;
    }
    double sum = 0;
    for (double d : durations) sum += d;
    minProcessingTime = *std::min_element(durations.begin(), durations.end());
    maxProcessingTime = *std::max_element(durations.begin(), durations.end());
    averageProcessingTime = sum / static_cast<double>(durations.size());
    eventsProcessedPerMinute = static_cast<double>(durations.size()) / kWindowSeconds * 60;
}

EventStats::Os::Os(ResourceMonitor& monitor) {
    using History = ResourceMonitor::History;
    sysexLoad = CpuLoad{monitor.loadAverage(1, History::process), monitor.loadAverage(5, History::process),
                        monitor.loadAverage(15, History::process)};
    systemLoad = CpuLoad{monitor.loadAverage(1, History::system), monitor.loadAverage(5, History::system),
                         monitor.loadAverage(15, History::system)};
}

void EventStats::writeJSON(fnd::JSONStreamWriter& writer) const {
    writer.beginObject();
    writer.key("Analysis");
    writer.beginObject();
    writer.key("events");
    writer.unsignedInteger(analysis.eventsProcessed);
    writer.memberInteger("events_filtered", analysis.eventsFiltered);
    writer.memberNumber("min_process_time", analysis.minProcessingTime);
    writer.memberNumber("max_process_time", analysis.maxProcessingTime);
    writer.memberNumber("avg_process_time", analysis.averageProcessingTime);
    writer.memberNumber("ppm", analysis.eventsProcessedPerMinute);
    if (const auto& log = analysis.logEventMetrics) {
        writer.key("log_events");
        writer.beginObject();
        writer.memberInteger("events_processed", log->eventsProcessed);
        writer.memberInteger("events_bytes_processed", log->bytesProcessed);
        writer.memberInteger("events_bytes", log->bytesWrittenToDisk);
        writer.memberInteger("events_recorded", log->eventsWrittenToDisk);
        writer.memberInteger("events_dropped", log->eventsDropped);
        writer.memberInteger("events_filtered", log->eventsFiltered);
        writer.memberInteger("events_files_deleted", log->eventsFilesDeleted);
        writer.endObject();
    }
    writer.endObject();
    writer.key("Memory");
    writer.beginObject();
    writer.key("total_mem");
    writer.unsignedInteger(memory.totalMemory);
    writer.key("mem_usage");
    writer.unsignedInteger(memory.memoryUsage);
    writer.endObject();
    writer.key("Os");
    writer.beginObject();
    writeLoad(writer, "macos_sysex_load", os.sysexLoad);
    writeLoad(writer, "macos_system_load", os.systemLoad);
    writer.endObject();
    writer.endObject();
}

EventMetrics::EventMetrics() : resourceMonitor_(std::make_shared<ResourceMonitor>()), clock_(fnd::systemClock()) {
    resourceMonitor_->startSampling();
}

EventMetrics::EventMetrics(std::shared_ptr<ResourceMonitor> monitor, fnd::Clock clock)
    : resourceMonitor_(std::move(monitor)), clock_(std::move(clock)) {}

EventStats EventMetrics::makeStats() {
    const fnd::Date cutOff{clock_().timeIntervalSinceReferenceDate - kWindowSeconds};
    std::vector<double> durations;
    for (const auto& [duration, began] : eventProcessingTimes) {
        if (began >= cutOff) durations.push_back(duration);
    }
    EventStats stats;
    stats.analysis.eventsProcessed = eventsProcessed;
    stats.analysis.eventsFiltered = eventsFiltered;
    stats.analysis.applyProcessingTimes(durations);
    stats.memory = EventStats::Memory{resourceMonitor_->virtualMemory(), resourceMonitor_->residentMemory()};
    stats.os = EventStats::Os(*resourceMonitor_);
    while (!eventProcessingTimes.empty() && eventProcessingTimes.front().second < cutOff) {
        eventProcessingTimes.pop_front();
    }
    eventsFiltered = 0;
    return stats;
}

}  // namespace tarvelon::sysext
