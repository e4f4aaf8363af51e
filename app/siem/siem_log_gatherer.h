#pragma once

// The daemon's reader of the unified log for the SIEM feed. Each gather reads the entries logged
// since the previous one by a fixed set of system subsystems (and those the portal adds) at or
// above a minimum level, turns each into one JSON line and appends it to a buffer; a full buffer
// becomes one payload file in the SIEM payload store, which uploads it later. It also keeps the
// counters that the events beacon reports.
//
// A serialised component: every operation may run on any thread. Gathers run one at a time; a
// flush writes with the lock released, so reads, appends and counter reads go on meanwhile, and a
// flush asked for during another one does nothing.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/edr_config.h"
#include "common/config/siem_metrics.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/date.h"
#include "platform/oslog/log_store.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

// One unified-log message as a SIEM record: a compact JSON object with the keys "message", "date"
// (UTC, milliseconds), "level", "activityIdentifier", "process", "processIdentifier", "sender",
// "threadIdentifier", "category" and "subsystem", in that order; "/" is written "\/" and text
// that is not UTF-8 with U+FFFD in place of the bad bytes.
struct SIEMLogEvent {
    const platform::oslog::LogStoreEntry& logEntry;

    // Appends the record to `out` (no line feed).
    void write(std::string& out) const;
    std::string json() const;

    // "undefined", "debug", "info", "notice", "error", "fault", else "unknown (<n>)".
    static std::string levelText(int level);
    // "2024-03-04T10:15:02.123Z".
    static std::string dateText(std::int64_t dateNanoseconds);
};

class SIEMLogGatherer {
public:
    // Level names of the settings, in order of severity. `default_` is "default".
    enum class LogLevel { debug, info, default_, release, error, fault };
    static constexpr LogLevel kAllLevels[] = {LogLevel::debug,   LogLevel::info,  LogLevel::default_,
                                              LogLevel::release, LogLevel::error, LogLevel::fault};
    static std::string_view logLevelName(LogLevel level);
    // Exact, case-sensitive names; anything else is `default_`.
    static LogLevel parseLogLevel(std::string_view name);

    // The twelve subsystems always read.
    static const std::vector<std::string>& defaultSubsystems();

    // Lines not yet written to a payload file: JSON records, each followed by a line feed.
    struct EventBuffer {
        std::string data;
        std::int64_t eventCount = 0;
        // "EventBuffer: <bytes> bytes, <count> events".
        std::string description() const;
    };

    using OpenLogStore = std::function<std::unique_ptr<platform::oslog::LogStore>()>;
    // Stores one batch; throws when it is not stored.
    using StorePayload = std::function<void(std::string_view data, std::int64_t eventCount)>;

    struct Collaborators {
        OpenLogStore openLogStore = [] { return platform::oslog::LogStore::local(); };
        platform::foundation::Clock clock = platform::foundation::systemClock();
        // Absent: the payload store's `storePayload`.
        StorePayload storePayload;
    };

    explicit SIEMLogGatherer(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator);
    SIEMLogGatherer(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator, Collaborators collaborators);

    SIEMLogGatherer(const SIEMLogGatherer&) = delete;
    SIEMLogGatherer& operator=(const SIEMLogGatherer&) = delete;

    // Reads the entries since the previous read (the first read: since `siemPollingInterval`
    // seconds ago) into the buffer, writing the buffer out whenever the next line would make it
    // larger than the chunk size. Throws the log store's error; then nothing has changed.
    void gatherLogs(const common::EDRConfig::Settings& settings);
    // Writes the buffer out when `shouldFlushForUpload` says so.
    void prepareForUpload(const common::EDRConfig::Settings& settings);
    bool shouldFlushForUpload(const common::EDRConfig::Settings& settings) const;
    // Writes the buffer as one payload file; does nothing while another flush runs or when the
    // buffer is empty. A batch the store refuses is logged and dropped.
    void flush();
    // Forgets the buffer, the read position, the last flush time and the counters.
    void resetAfterFlush();
    // Waits for a flush in progress, gathers once more and flushes, before the process exits.
    void shutdown(const common::EDRConfig::Settings& settings);

    static platform::oslog::LogPredicate makeLogPredicate(const common::EDRConfig::Settings& settings);

    // The counters since the previous call, zeroed in the same step.
    common::SIEMMetrics takeMetrics();

    // For inspection.
    EventBuffer currentBuffer() const;
    std::optional<platform::foundation::Date> lastFlushedAt() const;
    std::optional<platform::oslog::LogPosition> lastLogPosition() const;
    bool isFlushInProgress() const;

private:
    void appendEntry(const platform::oslog::LogStoreEntry& entry, std::uint64_t maximumChunk);
    bool shouldFlushLocked(const common::EDRConfig::Settings& settings) const;

    const platform::oslog::Logger logger_;
    const std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator_;
    const OpenLogStore openLogStore_;
    const platform::foundation::Clock clock_;
    const StorePayload storePayload_;

    // Keeps gathers and resets one at a time; guards lastLogPosition_ and encoded_. Taken before
    // mutex_, held across the log store's reads and a gather's flush.
    mutable std::mutex gatherMutex_;
    std::optional<platform::oslog::LogPosition> lastLogPosition_;
    std::string encoded_;  // one record at a time, its capacity reused

    // Guards the fields below; never held across the payload store or a log line.
    mutable std::mutex mutex_;
    std::condition_variable flushEnded_;
    EventBuffer currentBuffer_;
    std::optional<platform::foundation::Date> lastFlushedAt_;
    bool isFlushInProgress_ = false;
    common::SIEMMetrics metrics_;
};

}  // namespace tarvelon::app
