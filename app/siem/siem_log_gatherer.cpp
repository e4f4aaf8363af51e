#include "app/siem/siem_log_gatherer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/foundation/json_stream.h"

namespace tarvelon::app {

namespace fnd = tarvelon::platform::foundation;
namespace oslog = tarvelon::platform::oslog;

namespace {

constexpr std::uint64_t kDefaultChunkSize = 1048576;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

// Sizes of 2^63 bytes or more are beyond what a buffer can count: they mean "no limit".
std::uint64_t clampedToSigned(std::uint64_t value) { return std::min<std::uint64_t>(value, INT64_MAX); }

std::int64_t nanosecondsSince1970(fnd::Date date) {
    const double nanoseconds = std::floor(date.timeIntervalSince1970() * 1e9);
    if (!(nanoseconds > -9.2e18)) return INT64_MIN;  // also NaN
    if (nanoseconds >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(nanoseconds);
}

// `seconds` before `now`; a span reaching past the oldest date a position can name starts there.
std::int64_t startOfFirstRead(fnd::Date now, std::uint64_t seconds) {
    if (seconds > static_cast<std::uint64_t>(INT64_MAX / kNanosecondsPerSecond)) return INT64_MIN;
    std::int64_t start = 0;
    if (__builtin_sub_overflow(nanosecondsSince1970(now), static_cast<std::int64_t>(seconds) * kNanosecondsPerSecond,
                               &start)) {
        return INT64_MIN;
    }
    return start;
}

std::string dateDescription(const std::optional<fnd::Date>& date) {
    return date ? SIEMLogEvent::dateText(nanosecondsSince1970(*date)) : "nil";
}

}  // namespace

void SIEMLogEvent::write(std::string& out) const {
    fnd::JSONStreamWriter writer(out);
    writer.beginObject();
    writer.member("message", logEntry.composedMessage);
    writer.member("date", dateText(logEntry.dateNanoseconds));
    writer.member("level", levelText(logEntry.level));
    writer.key("activityIdentifier");
    writer.unsignedInteger(logEntry.activityIdentifier);
    writer.member("process", logEntry.process);
    writer.memberInteger("processIdentifier", logEntry.processIdentifier);
    writer.member("sender", logEntry.sender);
    writer.key("threadIdentifier");
    writer.unsignedInteger(logEntry.threadIdentifier);
    writer.member("category", logEntry.category);
    writer.member("subsystem", logEntry.subsystem);
    writer.endObject();
}

std::string SIEMLogEvent::json() const {
    std::string out;
    write(out);
    return out;
}

std::string SIEMLogEvent::levelText(int level) {
    switch (level) {
        case 0:
            return "undefined";
        case 1:
            return "debug";
        case 2:
            return "info";
        case 3:
            return "notice";
        case 4:
            return "error";
        case 5:
            return "fault";
        default:
            return "unknown (" + std::to_string(level) + ")";
    }
}

std::string SIEMLogEvent::dateText(std::int64_t dateNanoseconds) {
    using namespace std::chrono;
    const sys_time<milliseconds> moment{floor<milliseconds>(nanoseconds(dateNanoseconds))};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{moment - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string_view SIEMLogGatherer::logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::default_:
            return "default";
        case LogLevel::release:
            return "release";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "default";
}

SIEMLogGatherer::LogLevel SIEMLogGatherer::parseLogLevel(std::string_view name) {
    for (const LogLevel level : kAllLevels) {
        if (logLevelName(level) == name) return level;
    }
    return LogLevel::default_;
}

const std::vector<std::string>& SIEMLogGatherer::defaultSubsystems() {
    static const std::vector<std::string> subsystems = {
        "com.apple.securityd", "com.apple.opendirectoryd", "com.apple.loginwindow",      "com.apple.Authorization",
        "com.apple.xpc",       "com.apple.network",        "com.apple.endpointsecurity", "com.apple.TCC",
        "com.apple.secinitd",  "com.apple.SystemPolicy",   "com.apple.install",          "com.apple.coreduetd",
    };
    return subsystems;
}

std::string SIEMLogGatherer::EventBuffer::description() const {
    return "EventBuffer: " + std::to_string(data.size()) + " bytes, " + std::to_string(eventCount) + " events";
}

SIEMLogGatherer::SIEMLogGatherer(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator)
    : SIEMLogGatherer(std::move(fileCoordinator), Collaborators{}) {}

SIEMLogGatherer::SIEMLogGatherer(std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator,
                                 Collaborators collaborators)
    : logger_("siem-log-gatherer"),
      fileCoordinator_(std::move(fileCoordinator)),
      openLogStore_(std::move(collaborators.openLogStore)),
      clock_(std::move(collaborators.clock)),
      storePayload_(collaborators.storePayload
                        ? std::move(collaborators.storePayload)
                        : StorePayload([store = fileCoordinator_](std::string_view data, std::int64_t eventCount) {
                              if (!store) throw std::logic_error("The SIEM log gatherer has no payload store");
                              store->storePayload(data, eventCount);
                          })) {}

oslog::LogPredicate SIEMLogGatherer::makeLogPredicate(const common::EDRConfig::Settings& settings) {
    std::vector<std::string> subsystems = defaultSubsystems();
    for (const auto& name : settings.siemMonitoredSubsystems) {
        if (std::find(subsystems.begin(), subsystems.end(), name) == subsystems.end()) subsystems.push_back(name);
    }
    std::vector<oslog::LogPredicate> levels;
    const LogLevel minimum = parseLogLevel(settings.siemMinimumLogLevel);
    for (const LogLevel level : kAllLevels) {
        if (level >= minimum) levels.push_back(oslog::LogPredicate::logTypeEquals(std::string(logLevelName(level))));
    }
    return oslog::LogPredicate::allOf({oslog::LogPredicate::subsystemIn(std::move(subsystems)),
                                       oslog::LogPredicate::typeEquals("logEvent"),
                                       oslog::LogPredicate::anyOf(std::move(levels))});
}

void SIEMLogGatherer::gatherLogs(const common::EDRConfig::Settings& settings) {
    std::lock_guard gather(gatherMutex_);
    logger_.log("Gatherer is accessing local log store");
    const std::unique_ptr<oslog::LogStore> store = openLogStore_();
    logger_.log("Getting log position");
    const oslog::LogPosition start = lastLogPosition_
                                         ? *lastLogPosition_
                                         : store->position(startOfFirstRead(clock_(), settings.siemPollingInterval));
    logger_.log("Getting log entries");
    const std::vector<oslog::LogStoreEntry> entries = store->entries(start, makeLogPredicate(settings));
    logger_.log("Returned %ld log entries", static_cast<long>(entries.size()));
    if (!entries.empty()) {
        logger_.info("First entry at: %{public}s, last entry at: %{public}s",
                     SIEMLogEvent::dateText(entries.front().dateNanoseconds),
                     SIEMLogEvent::dateText(entries.back().dateNanoseconds));
    }
    // Moved before any entry is handled: a flush on the way waits, and another read must not
    // start from the old position meanwhile.
    lastLogPosition_ = store->positionAfterEnd(1);

    const std::uint64_t chunk = settings.siemUncompressedMaximumChunkSize == 0
                                    ? kDefaultChunkSize
                                    : clampedToSigned(settings.siemUncompressedMaximumChunkSize);
    for (const auto& entry : entries) appendEntry(entry, chunk);
}

void SIEMLogGatherer::appendEntry(const oslog::LogStoreEntry& entry, std::uint64_t maximumChunk) {
    encoded_.clear();
    try {
        SIEMLogEvent{entry}.write(encoded_);
    } catch (const std::exception& error) {
        logger_.error("Failed to encode event: %{public}@", error);
        return;
    }
    const auto length = static_cast<std::int64_t>(encoded_.size());
    std::unique_lock lock(mutex_);
    metrics_ += common::SIEMMetrics{1, length, 0, 0, 0, 0, 0};
    if (currentBuffer_.data.size() + encoded_.size() + 1 > maximumChunk) {
        const std::string description = currentBuffer_.description();
        lock.unlock();
        logger_.log("Will flush since buffer %{public}s would exceed size of %ld", description,
                    static_cast<long>(maximumChunk));
        flush();
        lock.lock();
    }
    currentBuffer_.data += encoded_;
    currentBuffer_.data += '\n';
    ++currentBuffer_.eventCount;
}

bool SIEMLogGatherer::shouldFlushLocked(const common::EDRConfig::Settings& settings) const {
    const std::uint64_t minimumBytes = clampedToSigned(settings.siemMinimumBytesForPreUploadFlush);
    if (minimumBytes != 0 && currentBuffer_.data.size() >= minimumBytes) return true;
    if (settings.siemForceUploadInterval == 0) return false;
    if (!lastFlushedAt_) return true;
    const double due = clock_().timeIntervalSinceReferenceDate - static_cast<double>(settings.siemForceUploadInterval);
    return lastFlushedAt_->timeIntervalSinceReferenceDate < due;
}

bool SIEMLogGatherer::shouldFlushForUpload(const common::EDRConfig::Settings& settings) const {
    std::lock_guard lock(mutex_);
    return shouldFlushLocked(settings);
}

void SIEMLogGatherer::prepareForUpload(const common::EDRConfig::Settings& settings) {
    std::unique_lock lock(mutex_);
    const std::optional<fnd::Date> lastFlushed = lastFlushedAt_;
    const bool due = shouldFlushLocked(settings);
    lock.unlock();
    logger_.log("prepareForUpload: force upload interval = %lu, lastFlushedAt = %{public}s",
                static_cast<unsigned long>(settings.siemForceUploadInterval), dateDescription(lastFlushed));
    if (!due) return;
    logger_.log("Flushing in preparation for upload");
    flush();
}

void SIEMLogGatherer::flush() {
    std::unique_lock lock(mutex_);
    if (isFlushInProgress_ || currentBuffer_.data.empty()) return;
    isFlushInProgress_ = true;
    // Lines read while the store writes go into a new buffer.
    const EventBuffer taken = std::exchange(currentBuffer_, EventBuffer{});
    lock.unlock();

    logger_.log("Writing event buffer to file: %{public}s", taken.description());
    bool stored = false;
    try {
        storePayload_(taken.data, taken.eventCount);
        stored = true;
    } catch (const std::exception& error) {
        // The lines are dropped: holding them while the disk refuses them would grow without bound.
        logger_.error("Failed to flush buffer: %{public}@", error);
    }

    lock.lock();
    if (stored) {
        metrics_ += common::SIEMMetrics{0, 0, static_cast<std::int64_t>(taken.data.size()), taken.eventCount, 0, 0, 0};
    }
    lastFlushedAt_ = clock_();
    isFlushInProgress_ = false;
    lock.unlock();
    flushEnded_.notify_all();
}

void SIEMLogGatherer::resetAfterFlush() {
    std::lock_guard gather(gatherMutex_);
    lastLogPosition_.reset();
    std::lock_guard lock(mutex_);
    currentBuffer_ = EventBuffer{};
    lastFlushedAt_.reset();
    metrics_ = common::SIEMMetrics{};
}

void SIEMLogGatherer::shutdown(const common::EDRConfig::Settings& settings) {
    std::unique_lock lock(mutex_);
    if (isFlushInProgress_) {
        lock.unlock();
        logger_.log("Waiting for in-progress flush to complete before shutting down");
        lock.lock();
        flushEnded_.wait(lock, [&] { return !isFlushInProgress_; });
    }
    lock.unlock();
    logger_.log("Gathering/flushing log events for shutdown");
    try {
        gatherLogs(settings);
    } catch (const std::exception& error) {
        logger_.error("Error gathering logs before shutdown: %{public}@", error);
    }
    flush();
}

common::SIEMMetrics SIEMLogGatherer::takeMetrics() {
    std::lock_guard lock(mutex_);
    return std::exchange(metrics_, common::SIEMMetrics{});
}

SIEMLogGatherer::EventBuffer SIEMLogGatherer::currentBuffer() const {
    std::lock_guard lock(mutex_);
    return currentBuffer_;
}

std::optional<fnd::Date> SIEMLogGatherer::lastFlushedAt() const {
    std::lock_guard lock(mutex_);
    return lastFlushedAt_;
}

std::optional<oslog::LogPosition> SIEMLogGatherer::lastLogPosition() const {
    std::lock_guard gather(gatherMutex_);
    return lastLogPosition_;
}

bool SIEMLogGatherer::isFlushInProgress() const {
    std::lock_guard lock(mutex_);
    return isFlushInProgress_;
}

}  // namespace tarvelon::app
