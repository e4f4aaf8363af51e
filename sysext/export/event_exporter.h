#pragma once

// Turns the events of one export into stored payload files: the list is cut into slices of the
// configured chunk size, each slice becomes one `EDRChunk` (the first with the statistics block),
// is written as JSON and handed to the extension's payload store, which compresses and stores it.
// Slices are handled strictly in order, one at a time; a slice that cannot be written or stored
// is logged and the next one goes on. The exporter also keeps the sync counters and the start of
// event collection that every batch reports.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/config/edr_config.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/date.h"
#include "platform/foundation/url.h"
#include "platform/foundation/uuid.h"
#include "platform/oslog/logger.h"
#include "sysext/events/event_wrapper.h"
#include "sysext/export/edr_chunk.h"
#include "sysext/export/event_stats.h"

namespace tarvelon::sysext {

class EventExporter {
public:
    static constexpr std::uint64_t kDefaultChunkSize = 1000;
    // The version a batch reports when the bundle has none.
    static constexpr std::string_view kFallbackVersion = "0.4.0";
    static constexpr std::string_view kUnknownVersion = "<unknown>";
    // The largest batch buffer kept from one export for the next.
    static constexpr std::size_t kMaxKeptBuffer = 32 * 1024 * 1024;

    struct Options {
        platform::foundation::Clock clock;       // default: the system clock
        platform::foundation::UUIDSource uuids;  // default: random UUIDs
        // The bundle's "CFBundleShortVersionString"; default: the main bundle's.
        std::function<std::optional<std::string>()> bundleShortVersion;
    };

    explicit EventExporter(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator);
    EventExporter(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator, Options options);

    // Stores the events as batches of the configuration's chunk size; never throws.
    void exportEvents(const std::vector<EventWrapperRef>& events, const common::EDRConfig& config,
                      const EventStats& stats);
    // One batch of a slice, with this exporter's counters and collection start.
    EDRChunk makeChunk(std::span<const EventWrapperRef> events, const common::EDRConfig& config,
                       std::optional<EventStats> stats);

    // The outcome of one sync reported by the daemon.
    void recordSyncResult(bool succeeded);
    // Monitoring (re)started: both counters to 0, collection start to now.
    void monitoringStarted();

    std::int64_t checkInCount() const;
    std::int64_t checkInFailureCount() const;
    std::optional<platform::foundation::Date> eventCollectionStartedAt() const;
    const std::shared_ptr<common::EventPayloadFileCoordinator>& fileCoordinator() const { return fileCoordinator_; }

    // The chunk size of a configuration: `uploadChunkSize`, or kDefaultChunkSize (logged) when it
    // is 0 or beyond 2^63 - 1, which cannot cut slices.
    std::uint64_t chunkSize(const common::EDRConfig& config) const;

private:
    // The extension's version, read once.
    const std::string& version();

    std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator_;
    platform::foundation::Clock clock_;
    platform::foundation::UUIDSource uuids_;
    std::function<std::optional<std::string>()> bundleShortVersion_;
    platform::oslog::Logger logger_;

    // The size of the largest batch of the last export, from which the next export's buffer is sized.
    std::atomic<std::size_t> lastBatchSize_{0};
    // The last export's buffer, kept for the next one: a buffer of megabytes taken afresh from the
    // system for every export is faulted in page by page each time. An export that finds it taken
    // (another export at the same time) makes its own.
    std::mutex spareBufferMutex_;
    std::string spareBuffer_;

    std::once_flag versionOnce_;
    std::string version_;  // written once under versionOnce_

    // Guards the counters and the collection start: the sync-result handler and the configuration
    // handler change them while an export reads them.
    mutable std::mutex mutex_;
    std::int64_t checkInCount_ = 0;
    std::int64_t checkInFailureCount_ = 0;
    std::optional<platform::foundation::Date> eventCollectionStartedAt_;
};

// The dump file: the envelopes as one indented JSON array, "/" unescaped, dates as seconds since
// 2001, written atomically (mode 0600: it holds command lines, as payload files do). Throws the
// writer's or the file system's failure; the file is then left as it was.
void writeEvents(const std::vector<EventWrapperRef>& events, const platform::foundation::URL& url);

}  // namespace tarvelon::sysext
