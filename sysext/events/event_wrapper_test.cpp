#include "sysext/events/event_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/coding.h"
#include "platform/foundation/json.h"
#include "sysext/process/process_info.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
using fnd::Value;
using Kind = EventWrapper::ContentKind;

class NoProcessInfo : public ProcessInfoSource {
public:
    std::optional<std::string> executablePath(pid_t) const override { return std::nullopt; }
    std::optional<pid_t> parentPid(pid_t) const override { return std::nullopt; }
};

// A record that writes one date and one path, to show the document's settings.
class DatedRecord : public EventRecord {
public:
    explicit DatedRecord(fnd::Date when) : when_(when) {}
    void writeJSON(EventJSONWriter& writer) const override {
        writer.beginObject();
        writer.memberDate("timestamp", when_);
        writer.member("path", "/tmp/x");
        writer.endObject();
    }

private:
    fnd::Date when_;
};

std::vector<std::string> keysOf(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.asObject()) keys.push_back(key);
    return keys;
}

std::string written(const EventWrapper& envelope, DateEncodingStrategy dates = DateEncodingStrategy::iso8601) {
    std::string out;
    EventJSONWriter writer(out, dates);
    envelope.writeJSON(writer);
    return out;
}

class EventWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { setProcessInfoSource(std::make_shared<NoProcessInfo>()); }
    void TearDown() override { setProcessInfoSource(nullptr); }

    static std::shared_ptr<ProcessRecord> process(pid_t pid) {
        platform::security::AuditToken token;
        token.pid = pid;
        token.pidVersion = 1;
        auto record = std::make_shared<ProcessRecord>(token);
        record->path = "/bin/zsh";
        return record;
    }
};

TEST(ISO8601, MillisecondsAndWholeSecondsInUTC) {
    struct Row {
        const char* name;
        double since1970;
        const char* milliseconds;
        const char* seconds;
    };
    const Row rows[] = {
        {"epoch", 0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
        {"a fraction stored just below .042", 1709647629.042, "2024-03-05T14:07:09.042Z", "2024-03-05T14:07:09Z"},
        {"fraction cut, not rounded", 1709647629.9999, "2024-03-05T14:07:09.999Z", "2024-03-05T14:07:09Z"},
        {"leap day", 1709164800.5, "2024-02-29T00:00:00.500Z", "2024-02-29T00:00:00Z"},
        {"before 1970", -0.25, "1969-12-31T23:59:59.750Z", "1969-12-31T23:59:59Z"},
        {"the first instant of year 1", -62135596800.0, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
        {"year 0", -62167219200.0, "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00Z"},
        {"a year before 0", -62198755200.0, "-001-01-01T00:00:00.000Z", "-001-01-01T00:00:00Z"},
        {"the last of four digits", 253402300799.999, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59Z"},
        {"five digits", 253402300800.0, "10000-01-01T00:00:00.000Z", "10000-01-01T00:00:00Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(iso8601String(fnd::Date::fromUnixTime(row.since1970)), row.milliseconds);
        EXPECT_EQ(iso8601SecondsString(fnd::Date::fromUnixTime(row.since1970)), row.seconds);
    }
    EXPECT_THROW(iso8601String(fnd::Date{std::numeric_limits<double>::quiet_NaN()}), fnd::EncodingError);
}

TEST_F(EventWrapperTest, ProcessEnvelopeTakesStartTimeAndDistinctTagsOfTheRecord) {
    auto record = process(300);
    record->startTime = fnd::Date::fromUnixTime(1709647629.0);
    common::EDRLabel::Metadata shell;
    shell.tag = common::EDRLabel::Tag{"EDR", "Shell"};
    common::EDRLabel::Metadata sameTag = shell;
    sameTag.description = "another rule with the same tag";
    common::EDRLabel::Metadata empty;
    empty.tag = common::EDRLabel::Tag{"", ""};
    record->matchingLabels = {common::ProcessRule(shell, false, {}, {}), common::ProcessRule(sameTag, false, {}, {}),
                              common::ProcessRule(empty, false, {}, {}),
                              common::ProcessRule(common::EDRLabel::Metadata{}, false, {}, {})};

    const EventWrapper envelope(record);
    record->startTime = fnd::Date::fromUnixTime(1800000000.0);  // later changes do not move the envelope

    const Value json = fnd::parseJSON(written(envelope));
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"@timestamp", "labels", "type", "process"}));
    EXPECT_EQ(json.find("@timestamp")->asString(), "2024-03-05T14:07:09.000Z");
    EXPECT_EQ(json.find("type")->asString(), "start");
    const Value& labels = *json.find("labels");
    EXPECT_EQ(keysOf(labels), (std::vector<std::string>{"product_type", "product_name"}));
    const auto& types = labels.find("product_type")->asArray();
    const auto& names = labels.find("product_name")->asArray();
    ASSERT_EQ(types.size(), 2u);
    ASSERT_EQ(names.size(), 2u);
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Element i of both arrays is one tag, whatever order the set gave.
        const bool isShell = types[i].asString() == "EDR" && names[i].asString() == "Shell";
        const bool isEmpty = types[i].asString().empty() && names[i].asString().empty();
        EXPECT_TRUE(isShell || isEmpty);
    }
    // The process object is the record's own JSON form.
    EXPECT_EQ(*json.find("process"), fnd::parseJSON(record->jsonText()));
    EXPECT_EQ(envelope.contents.process(), record);
}

TEST_F(EventWrapperTest, NoTagsNoLabelsKey) {
    const EventWrapper envelope(process(301));
    const Value json = fnd::parseJSON(written(envelope));
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"@timestamp", "type", "process"}));
    // A record never filled starts in the platform's distant past (year 1 of the Julian calendar).
    EXPECT_EQ(json.find("@timestamp")->asString(), "0000-12-30T00:00:00.000Z");
}

TEST_F(EventWrapperTest, FileEventWritesProcessAndFileSideBySide) {
    const auto record = process(302);
    const EventWrapper envelope(fnd::Date::fromUnixTime(1700000000.5),
                                EventWrapper::Contents::fileEvent(
                                    record, std::make_shared<DatedRecord>(fnd::Date::fromUnixTime(1700000000.5))));
    const Value json = fnd::parseJSON(written(envelope));
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"@timestamp", "type", "process", "file"}));
    EXPECT_EQ(*json.find("process"), fnd::parseJSON(record->jsonText()));
    EXPECT_EQ(json.find("file")->find("timestamp")->asString(), "2023-11-14T22:13:20Z");
}

TEST_F(EventWrapperTest, EveryOtherKindWritesOneKey) {
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::xpMalwareDetected, "xp_malware_detected"},
        {Kind::xpMalwareRemediated, "xp_malware_remediated"},
        {Kind::auth, "auth"},
        {Kind::mount, "mount"},
        {Kind::openSSHLogin, "openssh_login"},
        {Kind::gatekeeperUserOverride, "gatekeeper_user_override"},
        {Kind::btmLaunchItemAdd, "btm_launch_item_add"},
        {Kind::btmLaunchItemRemove, "btm_launch_item_remove"},
        {Kind::ptyGrant, "pty_grant"},
        {Kind::loginLogin, "login_login"},
        {Kind::deleteExtAttr, "delete_extattr"},
        {Kind::setExtAttr, "set_extattr"},
    };
    for (const auto& [kind, key] : kinds) {
        SCOPED_TRACE(key);
        const EventWrapper envelope(fnd::Date::fromUnixTime(0),
                                    EventWrapper::Contents::of(kind, std::make_shared<DatedRecord>(fnd::Date{})));
        const Value json = fnd::parseJSON(written(envelope));
        EXPECT_EQ(keysOf(json), (std::vector<std::string>{"@timestamp", "type", key}));
    }
}

TEST_F(EventWrapperTest, DatesInsideRecordsFollowTheDocumentWhileTimestampKeepsItsText) {
    const EventWrapper envelope(fnd::Date{1.5},
                                EventWrapper::Contents::of(Kind::auth, std::make_shared<DatedRecord>(fnd::Date{1.5})));
    EXPECT_EQ(written(envelope, DateEncodingStrategy::iso8601),
              R"({"@timestamp":"2001-01-01T00:00:01.500Z","type":"start","auth":{"timestamp":"2001-01-01T00:00:01Z",)"
              R"("path":"\/tmp\/x"}})");
    EXPECT_EQ(written(envelope, DateEncodingStrategy::secondsSince2001),
              R"({"@timestamp":"2001-01-01T00:00:01.500Z","type":"start","auth":{"timestamp":1.5,)"
              R"("path":"\/tmp\/x"}})");
}

TEST_F(EventWrapperTest, ContentsRefuseMissingRecordsAndTheWrongFactory) {
    const auto record = std::make_shared<DatedRecord>(fnd::Date{});
    EXPECT_THROW(EventWrapper::Contents::processEvent(nullptr), std::invalid_argument);
    EXPECT_THROW(EventWrapper::Contents::fileEvent(process(303), nullptr), std::invalid_argument);
    EXPECT_THROW(EventWrapper::Contents::of(Kind::mount, nullptr), std::invalid_argument);
    EXPECT_THROW(EventWrapper::Contents::of(Kind::process, record), std::invalid_argument);
    EXPECT_THROW(EventWrapper::Contents::of(Kind::file, record), std::invalid_argument);
    EXPECT_THROW(EventWrapper(std::shared_ptr<ProcessRecord>()), std::invalid_argument);
}

}  // namespace
}  // namespace tarvelon::sysext
