#include "app/siem/siem_log_gatherer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "common/locations/shared_locations.h"
#include "common/zstd/zstd.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace oslog = platform::oslog;
using common::EDRConfig;
using common::EventPayloadFileCoordinator;
using common::SIEMMetrics;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::int64_t kSecond = 1000000000;
// 2025-03-04T08:15:02Z.
constexpr double kNow = 1741076102.0;
constexpr std::int64_t kNowNanoseconds = static_cast<std::int64_t>(kNow) * kSecond;

oslog::LogStoreEntry entry(std::int64_t date, std::string message, std::string subsystem = "com.apple.TCC",
                           int level = 3) {
    oslog::LogStoreEntry e;
    e.dateNanoseconds = date;
    e.level = level;
    e.subsystem = std::move(subsystem);
    e.category = "access";
    e.process = "tccd";
    e.processIdentifier = 312;
    e.threadIdentifier = 7001;
    e.sender = "TCC";
    e.activityIdentifier = 42;
    e.composedMessage = std::move(message);
    return e;
}

std::string line(const oslog::LogStoreEntry& e) { return SIEMLogEvent{e}.json() + "\n"; }

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start + 1));
    EXPECT_EQ(start, text.size()) << "text after the last line feed";
    return lines;
}

// A log sink that lets a test wait, without polling, for a message to be logged.
class MessageLatch : public oslog::Sink {
public:
    explicit MessageLatch(std::string message) : message_(std::move(message)) {}
    void write(const oslog::Entry& e) override {
        if (e.message == message_ && !seen_.exchange(true)) promise_.set_value();
    }
    std::future<void> future() { return promise_.get_future(); }

private:
    std::string message_;
    std::atomic<bool> seen_{false};
    std::promise<void> promise_;
};

class SIEMLogGathererTest : public ::testing::Test {
protected:
    SIEMLogGathererTest() {
        SIEMLogGatherer::Collaborators collaborators;
        collaborators.openLogStore = [this] {
            if (storeUnreadable_) throw oslog::LogStoreError("Cannot open the log store");
            return logStore_.open();
        };
        collaborators.clock = [this] { return fnd::Date::fromUnixTime(now_.load()); };
        collaborators.storePayload = [this](std::string_view data, std::int64_t count) {
            if (beforeStore_) beforeStore_();
            payloads_->storePayload(data, count);
        };
        gatherer_ = std::make_unique<SIEMLogGatherer>(payloads_, std::move(collaborators));
    }

    // The lines of every payload file stored since the last call, oldest file first, one list per
    // file. The files are settled as uploaded, so the store deletes them.
    std::vector<std::vector<std::string>> storedPayloads() {
        std::vector<std::vector<std::string>> files;
        const auto pending = payloads_->retrievePendingUploads();
        common::UploadResults results;
        for (const auto& payload : pending) {
            files.push_back(splitLines(common::ZStd::decompress(fnd::readFile(payload.url.path()))));
            results.emplace(payload, common::EventPayload::UploadAttempt::completed());
        }
        payloads_->postprocessUploadResults(pending, results);
        return files;
    }

    testing::TempRoot root_;
    testing::LogCapture logs_;
    oslog::MemoryLogStore logStore_;
    std::atomic<bool> storeUnreadable_{false};
    std::atomic<double> now_{kNow};
    std::function<void()> beforeStore_;
    std::shared_ptr<EventPayloadFileCoordinator> payloads_ = std::make_shared<EventPayloadFileCoordinator>(
        EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true));
    std::unique_ptr<SIEMLogGatherer> gatherer_;
    EDRConfig::Settings settings_;
};

TEST(SIEMLogGathererPredicate, LevelNamesSelectFromTheMinimumUp) {
    struct Row {
        const char* minimum;
        std::vector<std::string> logTypes;
    };
    const std::vector<Row> rows = {
        {"debug", {"debug", "info", "default", "release", "error", "fault"}},
        {"default", {"default", "release", "error", "fault"}},
        {"release", {"release", "error", "fault"}},
        {"error", {"error", "fault"}},
        {"fault", {"fault"}},
        {"Error", {"default", "release", "error", "fault"}},
        {"verbose", {"default", "release", "error", "fault"}},
        {"", {"default", "release", "error", "fault"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.minimum);
        EDRConfig::Settings settings;
        settings.siemMinimumLogLevel = row.minimum;
        const auto predicate = SIEMLogGatherer::makeLogPredicate(settings);
        ASSERT_EQ(predicate.operands().size(), 3u);
        std::vector<std::string> logTypes;
        for (const auto& comparison : predicate.operands()[2].operands()) logTypes.push_back(comparison.values()[0]);
        EXPECT_EQ(logTypes, row.logTypes);
    }
}

TEST(SIEMLogGathererPredicate, MonitoredSubsystemsJoinTheDefaultsOnce) {
    EDRConfig::Settings settings;
    EXPECT_EQ(SIEMLogGatherer::makeLogPredicate(settings).description(),
              R"(subsystem IN {"com.apple.securityd", "com.apple.opendirectoryd", "com.apple.loginwindow", )"
              R"("com.apple.Authorization", "com.apple.xpc", "com.apple.network", "com.apple.endpointsecurity", )"
              R"("com.apple.TCC", "com.apple.secinitd", "com.apple.SystemPolicy", "com.apple.install", )"
              R"("com.apple.coreduetd"} AND type == "logEvent" AND )"
              R"((logType == "default" OR logType == "release" OR logType == "error" OR logType == "fault"))");

    settings.siemMonitoredSubsystems = {"com.apple.TCC"};
    EXPECT_EQ(SIEMLogGatherer::makeLogPredicate(settings).operands()[0].values(), SIEMLogGatherer::defaultSubsystems());
    settings.siemMonitoredSubsystems = {"com.example.vpn", "com.apple.xpc", "com.example.vpn"};
    auto expected = SIEMLogGatherer::defaultSubsystems();
    expected.push_back("com.example.vpn");
    EXPECT_EQ(SIEMLogGatherer::makeLogPredicate(settings).operands()[0].values(), expected);
}

TEST(SIEMLogEventRecord, WritesKeysInOrderWithEscapes) {
    auto e = entry(kNowNanoseconds + 123456789, "path /usr/bin\nnext \"line\"");
    e.threadIdentifier = UINT64_MAX;
    e.processIdentifier = -1;
    EXPECT_EQ(SIEMLogEvent{e}.json(),
              R"({"message":"path \/usr\/bin\nnext \"line\"","date":"2025-03-04T08:15:02.123Z","level":"notice",)"
              R"("activityIdentifier":42,"process":"tccd","processIdentifier":-1,"sender":"TCC",)"
              R"("threadIdentifier":18446744073709551615,"category":"access","subsystem":"com.apple.TCC"})");
    // Bytes that are not UTF-8 become U+FFFD, as the JSON writer writes them.
    EXPECT_THAT(SIEMLogEvent{entry(0, std::string("a\xff\xc3"))}.json(),
                HasSubstr("\"message\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\""));
}

TEST(SIEMLogEventRecord, LevelTexts) {
    const std::vector<std::pair<int, std::string>> rows = {{0, "undefined"},   {1, "debug"},        {2, "info"},
                                                           {3, "notice"},      {4, "error"},        {5, "fault"},
                                                           {7, "unknown (7)"}, {-2, "unknown (-2)"}};
    for (const auto& [level, text] : rows) EXPECT_EQ(SIEMLogEvent::levelText(level), text);
}

TEST(SIEMLogEventRecord, DatesAreUTCWithMillisecondsInAnyTimeZone) {
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(SIEMLogEvent::dateText(kNowNanoseconds + 999999999), "2025-03-04T08:15:02.999Z");
        EXPECT_EQ(SIEMLogEvent::dateText(0), "1970-01-01T00:00:00.000Z");
        EXPECT_EQ(SIEMLogEvent::dateText(-1), "1969-12-31T23:59:59.999Z");
    }
}

TEST_F(SIEMLogGathererTest, FirstReadCoversThePollingIntervalAndLaterReadsOnlyWhatIsNew) {
    settings_.siemPollingInterval = 60;
    logStore_.append(entry(kNowNanoseconds - 61 * kSecond, "too old"));
    logStore_.append(entry(kNowNanoseconds - 60 * kSecond, "oldest read"));
    logStore_.append(entry(kNowNanoseconds - 1, "filtered", "com.example.other"));
    logStore_.append(entry(kNowNanoseconds - 2, "debug is below the minimum", "com.apple.xpc", 1));
    logStore_.append(entry(kNowNanoseconds - 5, "newest read", "com.apple.xpc", 5));
    gatherer_->gatherLogs(settings_);

    const auto oldest = entry(kNowNanoseconds - 60 * kSecond, "oldest read");
    const auto newest = entry(kNowNanoseconds - 5, "newest read", "com.apple.xpc", 5);
    EXPECT_EQ(gatherer_->currentBuffer().data, line(oldest) + line(newest));
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 2);
    EXPECT_THAT(logs_.messages("siem-log-gatherer"),
                ElementsAre("Gatherer is accessing local log store", "Getting log position", "Getting log entries",
                            "Returned 2 log entries",
                            "First entry at: 2025-03-04T08:14:02.000Z, last entry at: 2025-03-04T08:15:01.999Z"));

    // Older than the first read's start, but logged since it: read by the next one.
    const auto late = entry(kNowNanoseconds - 3600 * kSecond, "late");
    logStore_.append(late);
    gatherer_->gatherLogs(settings_);
    EXPECT_EQ(gatherer_->currentBuffer().data, line(oldest) + line(newest) + line(late));
    const SIEMMetrics metrics = gatherer_->takeMetrics();
    EXPECT_EQ(metrics.eventsProcessed, 3);
    EXPECT_EQ(metrics.bytesProcessed, static_cast<std::int64_t>(gatherer_->currentBuffer().data.size()) - 3);
    EXPECT_EQ(gatherer_->takeMetrics(), SIEMMetrics{});

    // Nothing new: nothing changes.
    logs_.sink().clear();
    gatherer_->gatherLogs(settings_);
    EXPECT_THAT(logs_.messages("siem-log-gatherer"),
                ElementsAre("Gatherer is accessing local log store", "Getting log position", "Getting log entries",
                            "Returned 0 log entries"));
    EXPECT_EQ(gatherer_->takeMetrics(), SIEMMetrics{});
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 3);
}

TEST_F(SIEMLogGathererTest, AReadWithoutEntriesStillMovesThePosition) {
    gatherer_->gatherLogs(settings_);
    ASSERT_NE(gatherer_->lastLogPosition(), std::nullopt);
    EXPECT_EQ(gatherer_->takeMetrics(), SIEMMetrics{});
    // Logged after that read, though dated long before: read from the position, not by date.
    logStore_.append(entry(kNowNanoseconds - 3600 * kSecond, "late"));
    gatherer_->gatherLogs(settings_);
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 1);
}

TEST_F(SIEMLogGathererTest, AnIntervalReachingBeforeTheStoreStartsAtItsFirstEntry) {
    settings_.siemPollingInterval = UINT64_MAX;
    logStore_.append(entry(INT64_MIN, "first"));
    logStore_.append(entry(0, "second"));
    gatherer_->gatherLogs(settings_);
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 2);
}

TEST_F(SIEMLogGathererTest, AStoreThatCannotBeOpenedFailsTheReadAndChangesNothing) {
    logStore_.append(entry(kNowNanoseconds - kSecond, "kept for later"));
    storeUnreadable_ = true;
    EXPECT_THROW(gatherer_->gatherLogs(settings_), oslog::LogStoreError);
    EXPECT_EQ(gatherer_->lastLogPosition(), std::nullopt);
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
    EXPECT_EQ(gatherer_->takeMetrics(), SIEMMetrics{});
    storeUnreadable_ = false;
    gatherer_->gatherLogs(settings_);
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 1);
}

TEST_F(SIEMLogGathererTest, ChunkBoundaries) {
    const auto a = entry(kNowNanoseconds - 3, "aaaa");
    const auto b = entry(kNowNanoseconds - 2, "bbbb");
    const auto c = entry(kNowNanoseconds - 1, "cccc");
    const std::uint64_t size = line(a).size();  // each record with its line feed
    struct Row {
        const char* name;
        std::uint64_t chunk;
        std::vector<std::vector<std::string>> stored;
        std::string buffer;
    };
    const std::vector<Row> rows = {
        {"a buffer may reach the chunk size exactly", size * 3, {}, line(a) + line(b) + line(c)},
        {"one byte less writes the full lines first", size * 3 - 1, {{line(a), line(b)}}, line(c)},
        {"0 means 1048576", 0, {}, line(a) + line(b) + line(c)},
        {"2^64-1 is no limit", UINT64_MAX, {}, line(a) + line(b) + line(c)},
        {"a record longer than a chunk forms a buffer on its own", size - 1, {{line(a)}, {line(b)}}, line(c)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        gatherer_->resetAfterFlush();
        logStore_ = oslog::MemoryLogStore();
        for (const auto& e : {a, b, c}) logStore_.append(e);
        settings_.siemUncompressedMaximumChunkSize = row.chunk;
        gatherer_->gatherLogs(settings_);
        EXPECT_EQ(storedPayloads(), row.stored);
        // Reading never writes the rest of the buffer.
        EXPECT_EQ(gatherer_->currentBuffer().data, row.buffer);
    }
}

TEST_F(SIEMLogGathererTest, PreUploadRules) {
    const std::uint64_t buffered = line(entry(kNowNanoseconds, "bbbb")).size();
    struct Row {
        const char* name;
        std::uint64_t minimumBytes;
        std::uint64_t forceInterval;
        std::optional<double> lastFlushAge;  // seconds; absent: never flushed
        bool flush;
    };
    const std::vector<Row> rows = {
        {"defaults, small buffer", 1048576, 0, std::nullopt, false},
        {"buffer at the minimum", buffered, 0, 10.0, true},
        {"buffer below the minimum", buffered + 1, 0, std::nullopt, false},
        {"both rules off", 0, 0, std::nullopt, false},
        {"a minimum of 2^63 or more is never reached", UINT64_MAX, 0, 10.0, false},
        {"force interval without any flush yet", 0, 60, std::nullopt, true},
        {"last flush older than the interval", 0, 60, 60.5, true},
        {"last flush exactly the interval ago", 0, 60, 60.0, false},
        {"recent flush", buffered + 1, 60, 1.0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logStore_ = oslog::MemoryLogStore();
        SIEMLogGatherer::Collaborators collaborators;
        collaborators.openLogStore = [this] { return logStore_.open(); };
        collaborators.clock = [this] { return fnd::Date::fromUnixTime(now_.load()); };
        SIEMLogGatherer gatherer(payloads_, collaborators);
        if (row.lastFlushAge) {
            now_ = kNow - *row.lastFlushAge;
            logStore_.append(entry(kNowNanoseconds - 61 * kSecond, "aaaa"));
            gatherer.gatherLogs(settings_);
            gatherer.flush();
            now_ = kNow;
        }
        logStore_.append(entry(kNowNanoseconds, "bbbb"));
        gatherer.gatherLogs(settings_);
        ASSERT_EQ(gatherer.currentBuffer().data.size(), buffered);
        EDRConfig::Settings settings;
        settings.siemMinimumBytesForPreUploadFlush = row.minimumBytes;
        settings.siemForceUploadInterval = row.forceInterval;
        EXPECT_EQ(gatherer.shouldFlushForUpload(settings), row.flush);
        gatherer.prepareForUpload(settings);
        EXPECT_EQ(gatherer.currentBuffer().eventCount, row.flush ? 0 : 1);
    }
}

TEST_F(SIEMLogGathererTest, PreparingWithAnEmptyBufferWritesNothingAndKeepsNoFlushTime) {
    settings_.siemForceUploadInterval = 60;
    gatherer_->prepareForUpload(settings_);
    EXPECT_EQ(gatherer_->lastFlushedAt(), std::nullopt);
    EXPECT_THAT(storedPayloads(), IsEmpty());
    EXPECT_THAT(logs_.messages("siem-log-gatherer"),
                ElementsAre("prepareForUpload: force upload interval = 60, lastFlushedAt = nil",
                            "Flushing in preparation for upload"));
}

TEST_F(SIEMLogGathererTest, AFlushStoresTheBufferAndCountsIt) {
    logStore_.append(entry(kNowNanoseconds - 2, "one"));
    logStore_.append(entry(kNowNanoseconds - 1, "two"));
    gatherer_->gatherLogs(settings_);
    const auto buffer = gatherer_->currentBuffer();
    (void)gatherer_->takeMetrics();
    now_ = kNow + 5;
    gatherer_->flush();
    EXPECT_EQ(storedPayloads(), (std::vector<std::vector<std::string>>{splitLines(buffer.data)}));
    EXPECT_EQ(gatherer_->takeMetrics(), (SIEMMetrics{0, 0, static_cast<std::int64_t>(buffer.data.size()), 2, 0, 0, 0}));
    EXPECT_EQ(gatherer_->lastFlushedAt(), fnd::Date::fromUnixTime(kNow + 5));
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
}

TEST_F(SIEMLogGathererTest, AFailedPayloadWriteDropsTheLinesAndStillSetsTheFlushTime) {
    root_.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/siem_events", "not a folder");
    logStore_.append(entry(kNowNanoseconds - 1, "lost"));
    gatherer_->gatherLogs(settings_);
    (void)gatherer_->takeMetrics();
    gatherer_->flush();
    EXPECT_EQ(gatherer_->takeMetrics(), SIEMMetrics{});
    EXPECT_EQ(gatherer_->lastFlushedAt(), fnd::Date::fromUnixTime(kNow));
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
    EXPECT_FALSE(gatherer_->isFlushInProgress());
    EXPECT_THAT(logs_.messages("siem-log-gatherer").back(), HasSubstr("Failed to flush buffer: "));
}

TEST_F(SIEMLogGathererTest, LinesReadDuringAFlushGoOnAndShutdownWaitsForIt) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> stores{0};
    beforeStore_ = [&] {
        if (stores++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    const auto first = entry(kNowNanoseconds - 3, "first");
    logStore_.append(first);
    gatherer_->gatherLogs(settings_);

    settings_.siemForceUploadInterval = 60;
    std::thread upload([&, settings = settings_] { gatherer_->prepareForUpload(settings); });
    entered.get_future().wait();

    // While the first batch is being written, a read that overflows the chunk cannot flush: its
    // lines go on into the new buffer, beyond the chunk size.
    const auto second = entry(kNowNanoseconds - 2, "second");
    const auto third = entry(kNowNanoseconds - 1, "third");
    logStore_.append(second);
    logStore_.append(third);
    settings_.siemUncompressedMaximumChunkSize = line(second).size();
    gatherer_->gatherLogs(settings_);
    EXPECT_EQ(gatherer_->currentBuffer().data, line(second) + line(third));
    EXPECT_TRUE(gatherer_->isFlushInProgress());

    auto waiting = std::make_shared<MessageLatch>("Waiting for in-progress flush to complete before shutting down");
    oslog::addSink(waiting);
    std::thread shutdown([&, settings = settings_] { gatherer_->shutdown(settings); });
    waiting->future().wait();
    EXPECT_EQ(stores.load(), 1);
    release.set_value();
    upload.join();
    shutdown.join();
    oslog::removeSink(waiting);

    EXPECT_EQ(storedPayloads(), (std::vector<std::vector<std::string>>{{line(first)}, {line(second), line(third)}}));
    EXPECT_EQ(gatherer_->takeMetrics().eventsWrittenToDisk, 3);
}

TEST_F(SIEMLogGathererTest, ResetForgetsBufferPositionFlushTimeAndCounters) {
    logStore_.append(entry(kNowNanoseconds - 2, "flushed"));
    gatherer_->gatherLogs(settings_);
    gatherer_->flush();
    logStore_.append(entry(kNowNanoseconds - 1, "discarded"));
    gatherer_->gatherLogs(settings_);
    gatherer_->resetAfterFlush();
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
    EXPECT_EQ(gatherer_->lastLogPosition(), std::nullopt);
    EXPECT_EQ(gatherer_->lastFlushedAt(), std::nullopt);
    EXPECT_EQ(gatherer_->takeMetrics(), SIEMMetrics{});
    // The next read starts the polling interval before it again.
    now_ = kNow + 3600;
    gatherer_->gatherLogs(settings_);
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
}

// Entries that another process logs reach the payload files through the store on disk.
TEST(SIEMLogGathererOnTheLogStore, ReadsWhatProcessesLogOnceIntoPayloadFiles) {
    testing::TempRoot root;
    testing::LogCapture logs;
    auto payloads = std::make_shared<EventPayloadFileCoordinator>(
        EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true));
    SIEMLogGatherer gatherer(payloads);
    const EDRConfig::Settings settings;

    const auto write = [](const char* subsystem, const char* count, const char* prefix) {
        const auto result = testing::runProcess({LOG_WRITER, subsystem, "access", count, prefix});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    };
    write("com.apple.TCC", "3", "first");
    write("com.example.unmonitored", "2", "skipped");
    gatherer.gatherLogs(settings);
    write("com.apple.TCC", "2", "second");
    gatherer.gatherLogs(settings);
    gatherer.gatherLogs(settings);
    gatherer.flush();

    const auto pending = payloads->retrievePendingUploads();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].eventCount, 5);
    const std::string content = common::ZStd::decompress(fnd::readFile(pending[0].url.path()));
    std::vector<std::string> messages;
    for (const auto& text : splitLines(content)) {
        const auto record = fnd::parseJSON(text);
        messages.push_back(record.find("message")->asString());
        EXPECT_EQ(record.find("subsystem")->asString(), "com.apple.TCC");
        EXPECT_EQ(record.find("process")->asString(), "log_writer");
        EXPECT_EQ(record.find("level")->asString(), "notice");
    }
    EXPECT_THAT(messages, ElementsAre("first 0", "first 1", "first 2", "second 0", "second 1"));
    EXPECT_EQ(gatherer.takeMetrics().bytesWrittenToDisk, static_cast<std::int64_t>(content.size()));
}

}  // namespace
}  // namespace tarvelon::app
