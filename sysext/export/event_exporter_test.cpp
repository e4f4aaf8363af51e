#include "sysext/export/event_exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/zstd/zstd.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "sysext/process/process_info.h"
#include "sysext/support/locations.h"
#include "testing/application_bundle.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
using fnd::Value;
using Kind = EventWrapper::ContentKind;
using ::testing::HasSubstr;

class NoProcessInfo : public ProcessInfoSource {
public:
    std::optional<std::string> executablePath(pid_t) const override { return std::nullopt; }
    std::optional<pid_t> parentPid(pid_t) const override { return std::nullopt; }
};

// A record naming its position and a path.
class NumberedRecord : public EventRecord {
public:
    explicit NumberedRecord(int number) : number_(number) {}
    void writeJSON(EventJSONWriter& writer) const override {
        writer.beginObject();
        writer.memberInteger("n", number_);
        writer.member("path", "/Library/Application Support/x");
        writer.memberDate("when", fnd::Date{0});
        writer.endObject();
    }

private:
    int number_;
};

EventWrapperRef envelope(Kind kind, int number) {
    return std::make_shared<EventWrapper>(fnd::Date{0},
                                          EventWrapper::Contents::of(kind, std::make_shared<NumberedRecord>(number)));
}

std::vector<std::string> keysOf(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.asObject()) keys.push_back(key);
    return keys;
}

std::vector<int> numbersIn(const Value& array, std::string_view key) {
    std::vector<int> numbers;
    for (const auto& element : array.asArray()) {
        numbers.push_back(static_cast<int>(element.find(key)->find("n")->asInteger()));
    }
    return numbers;
}

class EventExporterTest : public ::testing::Test {
protected:
    void SetUp() override { setProcessInfoSource(std::make_shared<NoProcessInfo>()); }
    void TearDown() override { setProcessInfoSource(nullptr); }

    std::shared_ptr<common::EventPayloadFileCoordinator> makeStore(const std::string& folder = "/events") {
        common::EventPayloadFileCoordinator::Config config;
        config.maxPayloadsToStore = 100;
        config.maxPayloadsToUploadAtOnce = 100;
        return std::make_shared<common::EventPayloadFileCoordinator>(
            common::EventPayloadFileCoordinator::LogType::edr, fnd::URL::fileURL(root(folder), true), config,
            [this] { return fnd::Date::fromUnixTime(now); },
            [this] {
                // File names sort in the order of storing; one name may be made unwritable.
                char name[40];
                std::snprintf(name, sizeof name, "%08d-0000-0000-0000-000000000000", ++fileNumber);
                return fileNumber == unwritableFile ? std::string("missing/") + name : std::string(name);
            });
    }

    EventExporter makeExporter(std::function<std::optional<std::string>()> version = [] {
        return std::optional<std::string>();
    }) {
        EventExporter::Options options;
        options.clock = [this] { return fnd::Date::fromUnixTime(now); };
        options.uuids = [this] { return "BEACON-" + std::to_string(++beaconNumber); };
        options.bundleShortVersion = std::move(version);
        return EventExporter(store, options);
    }

    // The stored batches, oldest first, with the event counts the store was given.
    std::vector<std::pair<Value, std::int64_t>> storedBatches() {
        auto payloads = store->retrievePendingUploads();
        std::sort(payloads.begin(), payloads.end(),
                  [](const auto& a, const auto& b) { return a.url.path() < b.url.path(); });
        std::vector<std::pair<Value, std::int64_t>> batches;
        for (const auto& payload : payloads) {
            const std::string text = common::ZStd::decompress(fnd::readFile(payload.url.path()));
            batches.emplace_back(fnd::parseJSON(text), payload.eventCount);
        }
        return batches;
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    double now = 1709647629.25;
    int fileNumber = 0;
    int unwritableFile = -1;
    int beaconNumber = 0;
    std::shared_ptr<common::EventPayloadFileCoordinator> store = makeStore();
};

TEST_F(EventExporterTest, BatchKeysInOrderWithFallbackVersionsWithoutABundle) {
    auto exporter = makeExporter();
    common::EDRConfig config;
    config.settings.enableTamperProtection = true;
    config.labelHashesByRuleset = {{"default_rules", "abc"}, {"extra", "def"}};
    const std::vector<EventWrapperRef> events{envelope(Kind::auth, 1)};
    const EDRChunk chunk = makeExporter().makeChunk(events, config, EventStats{});
    std::string out;
    EventJSONWriter writer(out, DateEncodingStrategy::iso8601);
    chunk.writeJSON(writer);
    const Value json = fnd::parseJSON(out);

    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"version",
                                                      "checkin_count",
                                                      "checkin_failure_count",
                                                      "beacon_id",
                                                      "time_delta",
                                                      "uptime",
                                                      "time",
                                                      "metrics",
                                                      "additional_fields",
                                                      "events",
                                                      "xprotect_events",
                                                      "file_events",
                                                      "mount_events",
                                                      "openssh_login_events",
                                                      "gatekeeper_user_override_events",
                                                      "btm_launch_item_add_events",
                                                      "btm_launch_item_remove_events",
                                                      "pty_grant_events",
                                                      "login_login_events",
                                                      "delete_extattr_events",
                                                      "set_extattr_events",
                                                      "tamper_protection",
                                                      "os",
                                                      "system_extension_version",
                                                      "label_config",
                                                      "label_configs"}));
    EXPECT_EQ(json.find("version")->asString(), "0.4.0");
    EXPECT_EQ(json.find("system_extension_version")->asString(), "<unknown>");
    EXPECT_EQ(json.find("beacon_id")->asString(), "BEACON-1");
    EXPECT_EQ(json.find("time")->asString(), "2024-03-05T14:07:09Z");
    EXPECT_EQ(json.find("time_delta")->asInteger(), 0);
    EXPECT_EQ(json.find("os")->asString(), "darwin");
    EXPECT_EQ(*json.find("additional_fields"), Value::object());
    EXPECT_EQ(json.find("label_config")->asString(), "abc");
    EXPECT_EQ(keysOf(*json.find("label_configs")), (std::vector<std::string>{"default_rules", "extra"}));
    const Value& tamper = *json.find("tamper_protection");
    EXPECT_EQ(keysOf(tamper), (std::vector<std::string>{"is_enabled", "blocked_events"}));
    EXPECT_TRUE(tamper.find("is_enabled")->asBool());
    EXPECT_EQ(numbersIn(*tamper.find("blocked_events"), "auth"), (std::vector<int>{1}));
    EXPECT_EQ(chunk.eventCount, 1u);
    // Without a recorded start, uptime counts from the first instant of year 1.
    EXPECT_DOUBLE_EQ(chunk.uptime, now - ProcessRecord::distantPast().timeIntervalSince1970());

    // Without a "default_rules" hash: no "label_config", still "label_configs".
    common::EDRConfig other;
    other.labelHashesByRuleset = {{"extra", "def"}};
    EXPECT_EQ(exporter.makeChunk({}, other, std::nullopt).labelConfigHash, std::nullopt);
    EXPECT_EQ(exporter.makeChunk({}, common::EDRConfig{}, std::nullopt).labelRulesetHashes,
              (std::map<std::string, std::string>{}));
}

TEST_F(EventExporterTest, VersionsComeFromTheBundle) {
    testing::ApplicationBundle app;
    app.systemExtension->shortVersion = "2.5.1";
    const std::string appPath = app.build(root);
    const fnd::Bundle extension(appPath + "/Contents/Library/SystemExtensions/com.tarvelon.sysext.systemextension");
    auto exporter = makeExporter([&] { return extension.shortVersion(); });
    const EDRChunk chunk = exporter.makeChunk({}, common::EDRConfig{}, std::nullopt);
    EXPECT_EQ(chunk.version, "2.5.1");
    EXPECT_EQ(chunk.systemExtensionVersion, "2.5.1");
}

TEST_F(EventExporterTest, EnvelopesSortIntoTheirArraysInInputOrder) {
    EDRChunk chunk;
    const Kind kinds[] = {Kind::xpMalwareRemediated,
                          Kind::mount,
                          Kind::xpMalwareDetected,
                          Kind::auth,
                          Kind::openSSHLogin,
                          Kind::gatekeeperUserOverride,
                          Kind::btmLaunchItemAdd,
                          Kind::btmLaunchItemRemove,
                          Kind::ptyGrant,
                          Kind::loginLogin,
                          Kind::deleteExtAttr,
                          Kind::setExtAttr,
                          Kind::mount};
    std::vector<EventWrapperRef> events;
    for (int i = 0; i < static_cast<int>(std::size(kinds)); ++i) events.push_back(envelope(kinds[i], i));
    auto record = std::make_shared<ProcessRecord>(platform::security::AuditToken{});
    record->path = "/bin/sh";
    events.push_back(std::make_shared<EventWrapper>(record));
    events.push_back(std::make_shared<EventWrapper>(
        fnd::Date{0}, EventWrapper::Contents::fileEvent(record, std::make_shared<NumberedRecord>(99))));
    chunk.add(events);

    std::string out;
    EventJSONWriter writer(out, DateEncodingStrategy::iso8601);
    chunk.writeJSON(writer);
    const Value json = fnd::parseJSON(out);
    EXPECT_EQ(chunk.eventCount, events.size());
    EXPECT_EQ(json.find("xprotect_events")->asArray().size(), 2u);
    EXPECT_EQ(json.find("xprotect_events")->asArray()[0].find("xp_malware_remediated")->find("n")->asInteger(), 0);
    EXPECT_EQ(json.find("xprotect_events")->asArray()[1].find("xp_malware_detected")->find("n")->asInteger(), 2);
    EXPECT_EQ(numbersIn(*json.find("mount_events"), "mount"), (std::vector<int>{1, 12}));
    EXPECT_EQ(numbersIn(*json.find("tamper_protection")->find("blocked_events"), "auth"), (std::vector<int>{3}));
    EXPECT_EQ(numbersIn(*json.find("set_extattr_events"), "set_extattr"), (std::vector<int>{11}));
    EXPECT_EQ(json.find("events")->asArray().size(), 1u);
    ASSERT_EQ(json.find("file_events")->asArray().size(), 1u);
    EXPECT_EQ(json.find("file_events")->asArray()[0].find("file")->find("n")->asInteger(), 99);
    // No top-level array holds an authorisation envelope.
    EXPECT_THAT(out.substr(0, out.find("\"tamper_protection\"")), ::testing::Not(HasSubstr("\"auth\"")));
    // Paths in export batches escape "/".
    EXPECT_THAT(out, HasSubstr(R"("\/Library\/Application Support\/x")"));
}

TEST_F(EventExporterTest, SlicesOfTheChunkSizeWithMetricsOnlyInTheFirst) {
    auto exporter = makeExporter();
    exporter.monitoringStarted();
    exporter.recordSyncResult(true);
    exporter.recordSyncResult(true);
    exporter.recordSyncResult(false);
    now += 30;
    std::vector<EventWrapperRef> events;
    for (int i = 0; i < 2499; ++i) events.push_back(envelope(i % 2 ? Kind::mount : Kind::ptyGrant, i));
    events.push_back(envelope(Kind::auth, 2499));  // refusals come last
    common::EDRConfig config;
    config.settings.uploadChunkSize = 1000;
    EventStats stats;
    stats.analysis.eventsProcessed = 2500;

    exporter.exportEvents(events, config, stats);

    const auto batches = storedBatches();
    ASSERT_EQ(batches.size(), 3u);
    const std::int64_t expectedCounts[] = {1000, 1000, 500};
    std::set<std::string> beacons;
    for (std::size_t i = 0; i < 3; ++i) {
        const Value& batch = batches[i].first;
        EXPECT_EQ(batches[i].second, expectedCounts[i]);
        EXPECT_EQ(batch.find("metrics") != nullptr, i == 0);
        EXPECT_EQ(batch.find("checkin_count")->asInteger(), 2);
        EXPECT_EQ(batch.find("checkin_failure_count")->asInteger(), 1);
        EXPECT_EQ(batch.find("uptime")->asInteger(), 30);
        beacons.insert(batch.find("beacon_id")->asString());
        const auto pty = numbersIn(*batch.find("pty_grant_events"), "pty_grant");
        EXPECT_EQ(pty.front(), static_cast<int>(i * 1000));  // strictly in order
    }
    EXPECT_EQ(beacons.size(), 3u);
    EXPECT_EQ(batches[0].first.find("metrics")->find("Analysis")->find("events")->asInteger(), 2500);
    EXPECT_EQ(numbersIn(*batches[2].first.find("tamper_protection")->find("blocked_events"), "auth"),
              (std::vector<int>{2499}));
    EXPECT_EQ(logs.messages("event-exporter"),
              (std::vector<std::string>{"Total events: 2500, chunk size 1000", "Preparing chunk 0 with 1000 events",
                                        "Successfully wrote chunk 0", "Preparing chunk 1 with 1000 events",
                                        "Successfully wrote chunk 1", "Preparing chunk 2 with 500 events",
                                        "Successfully wrote chunk 2"}));
}

TEST_F(EventExporterTest, ChunkSizesAtTheEdges) {
    struct Row {
        const char* name;
        std::uint64_t chunkSize;
        int events;
        std::vector<std::int64_t> counts;
        bool logsInvalidSize;
    };
    const Row rows[] = {
        {"exactly one chunk", 1000, 1000, {1000}, false},
        {"chunk larger than the list", 5000, 1200, {1200}, false},
        {"zero falls back to 1000", 0, 1200, {1000, 200}, true},
        {"beyond 2^63 - 1 falls back to 1000", std::numeric_limits<std::uint64_t>::max(), 1001, {1000, 1}, true},
        {"no envelopes", 1000, 0, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store = makeStore(std::string("/events-") + std::to_string(&row - rows));
        auto exporter = makeExporter();
        logs.sink().clear();
        std::vector<EventWrapperRef> events;
        for (int i = 0; i < row.events; ++i) events.push_back(envelope(Kind::loginLogin, i));
        common::EDRConfig config;
        config.settings.uploadChunkSize = row.chunkSize;
        exporter.exportEvents(events, config, EventStats{});
        std::vector<std::int64_t> counts;
        for (const auto& [batch, count] : storedBatches()) counts.push_back(count);
        EXPECT_EQ(counts, row.counts);
        const auto lines = logs.messages("event-exporter");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("Invalid chunk size", 0) == 0, row.logsInvalidSize);
        if (row.events == 0) {
            EXPECT_EQ(lines, (std::vector<std::string>{"Total events: 0, chunk size 1000"}));
        }
    }
}

TEST_F(EventExporterTest, AFailingSliceIsLoggedAndTheOthersAreStored) {
    auto exporter = makeExporter();
    std::vector<EventWrapperRef> events;
    for (int i = 0; i < 25; ++i) events.push_back(envelope(Kind::mount, i));
    common::EDRConfig config;
    config.settings.uploadChunkSize = 10;

    unwritableFile = 2;  // the store cannot write the second batch's file
    exporter.exportEvents(events, config, EventStats{});
    auto batches = storedBatches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(numbersIn(*batches[0].first.find("mount_events"), "mount").front(), 0);
    EXPECT_EQ(numbersIn(*batches[1].first.find("mount_events"), "mount").front(), 20);
    const auto lines = logs.messages("event-exporter");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("Failed to write chunk: ", 0) == 0; }),
              1);
    EXPECT_THAT(lines, ::testing::Contains("Successfully wrote chunk 2"));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Successfully wrote chunk 1")));

    // A statistics block the writer refuses drops the first batch only.
    unwritableFile = -1;
    EventStats broken;
    broken.analysis.averageProcessingTime = std::numeric_limits<double>::quiet_NaN();
    logs.sink().clear();
    exporter.exportEvents(events, config, broken);
    EXPECT_EQ(storedBatches().size(), 2u);  // the two of this export (the earlier ones were handed out)
    EXPECT_THAT(logs.messages("event-exporter"),
                ::testing::Contains("Failed to write chunk: Unable to encode a non-finite number in JSON."));
}

TEST_F(EventExporterTest, DumpIsIndentedWithPlainSlashesAndDatesAsSecondsSince2001) {
    const std::vector<EventWrapperRef> events{envelope(Kind::mount, 1), envelope(Kind::auth, 2)};
    const std::string path = root.makeDirectory("/dump") + "/events.json";
    writeEvents(events, fnd::URL::fileURL(path));
    const std::string text = fnd::readFile(path);
    EXPECT_THAT(text, HasSubstr("\n  {\n"));
    EXPECT_THAT(text, HasSubstr("\"/Library/Application Support/x\""));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\\/")));
    const Value json = fnd::parseJSON(text);
    ASSERT_EQ(json.asArray().size(), 2u);
    EXPECT_EQ(json.asArray()[0].find("mount")->find("when")->asInteger(), 0);
    EXPECT_EQ(json.asArray()[1].find("@timestamp")->asString(), "2001-01-01T00:00:00.000Z");

    // A failed write leaves nothing behind.
    const std::string unwritable = root("/no/such/folder/events.json");
    EXPECT_THROW(writeEvents(events, fnd::URL::fileURL(unwritable)), fnd::FileError);
    EXPECT_FALSE(fnd::fileExists(unwritable));
}

}  // namespace
}  // namespace tarvelon::sysext
