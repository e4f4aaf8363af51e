#include "common/payloads/event_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "testing/matchers.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Attempt = EventPayload::UploadAttempt;
using Status = EventPayload::UploadStatus;

EventPayload payload(std::string name, double createdAt) {
    return EventPayload{.url = fnd::URL::fileURL("/var/payloads/" + name),
                        .eventCount = 42,
                        .size = 1234,
                        .signature = "1B2M2Y8AsgTpgAmY7PhCfg==",
                        .isCompressed = true,
                        .createdAt = fnd::Date{createdAt}};
}

TEST(EventPayload, HashesByURLAndComparesEveryField) {
    const EventPayload a = payload("a.json.zst", 762768902.25);
    EventPayload later = a;
    later.createdAt.timeIntervalSinceReferenceDate += 1e-6;
    EXPECT_EQ(std::hash<EventPayload>{}(a), std::hash<EventPayload>{}(later));
    EXPECT_NE(a, later);

    UploadResults results{{a, Attempt::completed()}};
    EXPECT_EQ(results.count(later), 0u);
    EventPayload copy = fnd::decodeJSON<EventPayload>(fnd::encodeJSON(a));
    EXPECT_EQ(copy, a);
    EXPECT_EQ(results.count(copy), 1u);
    for (auto change :
         {+[](EventPayload& p) { p.signature = "x"; }, +[](EventPayload& p) { p.size += 1; },
          +[](EventPayload& p) { p.eventCount += 1; }, +[](EventPayload& p) { p.isCompressed = false; },
          +[](EventPayload& p) { p.url = fnd::URL::parse("file:///var/payloads/./a.json.zst").value(); }}) {
        EventPayload changed = a;
        change(changed);
        EXPECT_EQ(results.count(changed), 0u);
    }
}

TEST(EventPayload, KeyedFormKeepsExactTextAndDate) {
    const EventPayload p = EventPayload{.url = fnd::URL::fileURL("/Library/Application Support/x/events_1.json.zst"),
                                        .eventCount = 3,
                                        .size = 99,
                                        .signature = "abc+/==",
                                        .isCompressed = true,
                                        .createdAt = fnd::Date{762768902.1234567}};
    const std::string json = fnd::encodeJSON(p);
    EXPECT_NE(json.find(R"("url":"file:\/\/\/Library\/Application%20Support\/x\/events_1.json.zst")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("createdAt":762768902.1234567)"), std::string::npos) << json;
    EXPECT_EQ(fnd::decodeJSON<EventPayload>(json), p);

    // Integral seconds and unescaped slashes read too; unknown keys are ignored.
    const auto read = fnd::decodeJSON<EventPayload>(
        R"({"url":"file:///a/b","eventCount":1,"size":2,"signature":"s","isCompressed":false,"createdAt":5,"x":1})");
    EXPECT_EQ(read.url.absoluteString(), "file:///a/b");
    EXPECT_EQ(read.createdAt, fnd::Date{5});
    EXPECT_FALSE(read.isCompressed);

    for (const char* bad : {
             R"({"url":"file:///a/b","eventCount":1,"size":2,"signature":"s","isCompressed":false})",
             R"({"url":"not a url","eventCount":1,"size":2,"signature":"s","isCompressed":false,"createdAt":5})",
             R"({"url":"file:///a/b","eventCount":"1","size":2,"signature":"s","isCompressed":false,"createdAt":5})",
             R"({"url":"file:///a/b","eventCount":1,"size":2,"signature":"s","isCompressed":null,"createdAt":5})",
         }) {
        EXPECT_THROW(fnd::decodeJSON<EventPayload>(bad), fnd::DecodingError) << bad;
    }
}

TEST(EventPayload, ApplyingAttempts) {
    Status status;
    status.isAttemptInProgress = true;
    status.apply(Attempt::failedToUpload("timeout"));
    status.apply(Attempt::failedToUpload("refused"));
    EXPECT_EQ(status.failureCount, 2);
    EXPECT_EQ(status.lastErrorMessage, "refused");
    EXPECT_FALSE(status.didUploadToS3);

    status.apply(Attempt::failedToNotifyPortal("portal down", fnd::URL::parse("https://portal.example/n")));
    EXPECT_EQ(status.failureCount, 2);
    EXPECT_TRUE(status.didUploadToS3);
    EXPECT_EQ(status.lastErrorMessage, "portal down");

    status.apply(Attempt::failedToUpload("late"));
    status.apply(Attempt::completed());
    EXPECT_EQ(status.failureCount, 3);
    EXPECT_TRUE(status.didUploadToS3);
    EXPECT_EQ(status.lastErrorMessage, std::nullopt);
    EXPECT_TRUE(status.isAttemptInProgress) << "the store alone clears the mark";

    EXPECT_EQ(fnd::encodeJSON(status), R"({"failureCount":3,"isAttemptInProgress":true,"didUploadToS3":true})");
}

TEST(EventPayload, UploadAttemptOneKeyForm) {
    const Attempt notify = Attempt::failedToNotifyPortal("boom", fnd::URL::parse("https://portal.example/notify/1"));
    EXPECT_EQ(fnd::encodeJSON(Attempt::failedToUpload("e")), R"({"failedToUpload":{"errorMessage":"e"}})");
    EXPECT_EQ(fnd::encodeJSON(Attempt::failedToNotifyPortal("e")), R"({"failedToNotifyPortal":{"errorMessage":"e"}})");
    EXPECT_EQ(fnd::encodeJSON(Attempt::completed()), R"({"completed":{}})");
    for (const Attempt& a : {Attempt::failedToUpload("e"), notify, Attempt::completed()}) {
        EXPECT_EQ(fnd::decodeJSON<Attempt>(fnd::encodeJSON(a)), a);
    }
    EXPECT_EQ(notify.description(),
              R"(failedToNotifyPortal(errorMessage: "boom", notifyURL: https://portal.example/notify/1))");

    struct Case {
        const char* json;
        std::optional<Attempt> expected;  // none: fails
    };
    const Case cases[] = {
        {R"({"completed":{}})", Attempt::completed()},
        {R"({"completed":{"ignored":1},"other":{}})", Attempt::completed()},
        {R"({"failedToNotifyPortal":{"errorMessage":"m"}})", Attempt::failedToNotifyPortal("m")},
        {R"({"failedToNotifyPortal":{"notifyURL":"https://p/n"}})", std::nullopt},
        {R"({"failedToUpload":{}})", std::nullopt},
        {R"({"completed":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(fnd::decodeJSON<Attempt>(c.json), *c.expected) << c.json;
        } else {
            EXPECT_THROW(fnd::decodeJSON<Attempt>(c.json), fnd::DecodingError) << c.json;
        }
    }
    for (const char* json : {"{}", R"({"failedToUpload":{"errorMessage":"e"},"completed":{}})"}) {
        SCOPED_TRACE(json);
        EXPECT_THAT([&] { fnd::decodeJSON<Attempt>(json); },
                    testing::ThrowsDecodingError(fnd::DecodingError::Kind::typeMismatch,
                                                 std::string(fnd::kInvalidNumberOfKeys)));
    }
}

}  // namespace
}  // namespace tarvelon::common
