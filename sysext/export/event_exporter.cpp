#include "sysext/export/event_exporter.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "sysext/process/process_record.h"
#include "sysext/support/locations.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

EventExporter::EventExporter(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator)
    : EventExporter(std::move(fileCoordinator), Options{}) {}

EventExporter::EventExporter(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator, Options options)
    : fileCoordinator_(std::move(fileCoordinator)),
      clock_(options.clock ? std::move(options.clock) : fnd::systemClock()),
      uuids_(options.uuids ? std::move(options.uuids) : fnd::randomUUIDSource()),
      bundleShortVersion_(options.bundleShortVersion ? std::move(options.bundleShortVersion)
                                                     : std::function<std::optional<std::string>()>(
                                                           [] { return fnd::Bundle::main().shortVersion(); })),
      logger_("event-exporter") {}

const std::string& EventExporter::version() {
    std::call_once(versionOnce_, [this] { version_ = bundleShortVersion_().value_or(std::string(kFallbackVersion)); });
    return version_;
}

std::uint64_t EventExporter::chunkSize(const common::EDRConfig& config) const {
    const std::uint64_t configured = config.settings.uploadChunkSize;
    if (configured == 0 || configured > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        logger_.error("Invalid chunk size %llu, using the default of %llu", configured, kDefaultChunkSize);
        return kDefaultChunkSize;
    }
    return configured;
}

EDRChunk EventExporter::makeChunk(std::span<const EventWrapperRef> events, const common::EDRConfig& config,
                                  std::optional<EventStats> stats) {
    EDRChunk chunk;
    chunk.version = version();
    chunk.beaconID = uuids_();
    chunk.timeDelta = 0.0;
    chunk.time = clock_();
    chunk.stats = std::move(stats);
    chunk.systemExtensionVersion = bundleShortVersion_().value_or(std::string(kUnknownVersion));
    chunk.operatingSystem = "darwin";
    chunk.tamperProtectionStatus.isEnabled = config.settings.enableTamperProtection;
    chunk.labelRulesetHashes = config.labelHashesByRuleset;
    chunk.labelConfigHash = config.defaultRulesetHash();
    chunk.add(events);

    std::optional<fnd::Date> startedAt;
    {
        std::lock_guard lock(mutex_);
        chunk.checkInCount = checkInCount_;
        chunk.checkInFailureCount = checkInFailureCount_;
        startedAt = eventCollectionStartedAt_;
    }
    chunk.uptime = clock_().timeIntervalSince(startedAt.value_or(ProcessRecord::distantPast()));
    return chunk;
}

void EventExporter::exportEvents(const std::vector<EventWrapperRef>& events, const common::EDRConfig& config,
                                 const EventStats& stats) {
    const std::uint64_t size = chunkSize(config);
    logger_.log("Total events: %ld, chunk size %ld", static_cast<long>(events.size()), static_cast<long>(size));

    const std::span<const EventWrapperRef> all(events);
    // One buffer for the export's batches, sized from the largest batch of the last export (with an
    // eighth to spare): growing a batch of megabytes by doubling copies it and touches fresh memory
    // each time.
    std::string bytes;
    {
        std::lock_guard lock(spareBufferMutex_);
        bytes.swap(spareBuffer_);
    }
    const std::size_t last = lastBatchSize_.load(std::memory_order_relaxed);
    bytes.reserve(last + last / 8);
    std::size_t largest = 0;
    std::uint64_t index = 0;
    for (std::uint64_t start = 0; start < all.size(); start += size, ++index) {
        const std::uint64_t end = all.size() - start >= size ? start + size : all.size();
        const auto slice = all.subspan(start, end - start);
        logger_.log("Preparing chunk %ld with %ld events", static_cast<long>(index), static_cast<long>(slice.size()));

        const EDRChunk chunk = makeChunk(slice, config, index == 0 ? std::optional<EventStats>(stats) : std::nullopt);
        bytes.clear();
        try {
            EventJSONWriter writer(bytes, DateEncodingStrategy::iso8601);
            chunk.writeJSON(writer);
        } catch (const std::exception& error) {
            logger_.error("Failed to write chunk: %{public}@", error);
            continue;
        }
        largest = std::max(largest, bytes.size());
        try {
            fileCoordinator_->storePayload(bytes, static_cast<std::int64_t>(slice.size()));
        } catch (const std::exception& error) {
            logger_.error("Failed to write chunk: %{public}@", error);
            continue;
        }
        logger_.log("Successfully wrote chunk %ld", static_cast<long>(index));
    }
    if (largest != 0) lastBatchSize_.store(largest, std::memory_order_relaxed);
    if (bytes.capacity() <= kMaxKeptBuffer) {
        bytes.clear();
        std::lock_guard lock(spareBufferMutex_);
        if (spareBuffer_.capacity() < bytes.capacity()) spareBuffer_.swap(bytes);
    }
}

void EventExporter::recordSyncResult(bool succeeded) {
    std::lock_guard lock(mutex_);
    if (succeeded) {
        ++checkInCount_;
    } else {
        ++checkInFailureCount_;
    }
}

void EventExporter::monitoringStarted() {
    const fnd::Date now = clock_();
    std::lock_guard lock(mutex_);
    checkInCount_ = 0;
    checkInFailureCount_ = 0;
    eventCollectionStartedAt_ = now;
}

std::int64_t EventExporter::checkInCount() const {
    std::lock_guard lock(mutex_);
    return checkInCount_;
}

std::int64_t EventExporter::checkInFailureCount() const {
    std::lock_guard lock(mutex_);
    return checkInFailureCount_;
}

std::optional<fnd::Date> EventExporter::eventCollectionStartedAt() const {
    std::lock_guard lock(mutex_);
    return eventCollectionStartedAt_;
}

void writeEvents(const std::vector<EventWrapperRef>& events, const fnd::URL& url) {
    std::string compact;
    EventJSONWriter writer(compact, DateEncodingStrategy::secondsSince2001, false);
    writer.beginArray();
    for (const auto& event : events) event->writeJSON(writer);
    writer.endArray();
    // Indented through the tree writer, which keeps the written key order.
    const std::string pretty = fnd::writeJSON(fnd::parseJSON(compact), {.prettyPrinted = true, .escapeSlashes = false});
    fnd::writeFileAtomically(url.path(), pretty, 0600);
}

}  // namespace tarvelon::sysext
