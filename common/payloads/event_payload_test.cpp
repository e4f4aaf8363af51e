#include "common/payloads/event_payload.h"

#include <gtest/gtest.h>

#include "platform/foundation/json.h"

namespace tarvelon::common {
namespace {

namespace fs = platform::foundation;
using Attempt = EventPayload::UploadAttempt;
using Status = EventPayload::UploadStatus;

EventPayload payload(std::string name, double createdAt) {
    return EventPayload{.url = fs::URL::fileURL("/var/payloads/" + name),
                        .eventCount = 42,
                        .size = 1234,
                        .signature = "1B2M2Y8AsgTpgAmY7PhCfg==",
                        .isCompressed = true,
                        .createdAt = fs::Date{createdAt}};
}

TEST(EventPayload, HashesByURLAndComparesEveryField) {
    const EventPayload a = payload("a.json.zst", 762768902.25);
    EventPayload later = a;
    later.createdAt.timeIntervalSinceReferenceDate += 1e-6;
    EXPECT_EQ(std::hash<EventPayload>{}(a), std::hash<EventPayload>{}(later));
    EXPECT_NE(a, later);

    UploadResults results{{a, Attempt::completed()}};
    EXPECT_EQ(results.count(later), 0u);
    EventPayload copy = fs::decodeJSON<EventPayload>(fs::encodeJSON(a));
    EXPECT_EQ(copy, a);
    EXPECT_EQ(results.count(copy), 1u);
    for (auto change :
         {+[](EventPayload& p) { p.signature = "x"; }, +[](EventPayload& p) { p.size += 1; },
          +[](EventPayload& p) { p.eventCount += 1; }, +[](EventPayload& p) { p.isCompressed = false; },
          +[](EventPayload& p) { p.url = fs::URL::parse("file:///var/payloads/./a.json.zst").value(); }}) {
        EventPayload changed = a;
        change(changed);
        EXPECT_EQ(results.count(changed), 0u);
    }
}

TEST(EventPayload, KeyedFormKeepsExactTextAndDate) {
    const EventPayload p = EventPayload{.url = fs::URL::fileURL("/Library/Application Support/x/events_1.json.zst"),
                                        .eventCount = 3,
                                        .size = 99,
                                        .signature = "abc+/==",
                                        .isCompressed = true,
                                        .createdAt = fs::Date{762768902.1234567}};
    const std::string json = fs::encodeJSON(p);
    EXPECT_NE(json.find(R"("url":"file:\/\/\/Library\/Application%20Support\/x\/events_1.json.zst")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("createdAt":762768902.1234567)"), std::string::npos) << json;
    EXPECT_EQ(fs::decodeJSON<EventPayload>(json), p);

    // Integral seconds and unescaped slashes read too; unknown keys are ignored.
    const auto read = fs::decodeJSON<EventPayload>(
        R"({"url":"file:///a/b","eventCount":1,"size":2,"signature":"s","isCompressed":false,"createdAt":5,"x":1})");
    EXPECT_EQ(read.url.absoluteString(), "file:///a/b");
    EXPECT_EQ(read.createdAt, fs::Date{5});
    EXPECT_FALSE(read.isCompressed);

    for (const char* bad : {
             R"({"url":"file:///a/b","eventCount":1,"size":2,"signature":"s","isCompressed":false})",
             R"({"url":"not a url","eventCount":1,"size":2,"signature":"s","isCompressed":false,"createdAt":5})",
             R"({"url":"file:///a/b","eventCount":"1","size":2,"signature":"s","isCompressed":false,"createdAt":5})",
             R"({"url":"file:///a/b","eventCount":1,"size":2,"signature":"s","isCompressed":null,"createdAt":5})",
         }) {
        EXPECT_THROW(fs::decodeJSON<EventPayload>(bad), fs::DecodingError) << bad;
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

    status.apply(Attempt::failedToNotifyPortal("portal down", fs::URL::parse("https://portal.example/n")));
    EXPECT_EQ(status.failureCount, 2);
    EXPECT_TRUE(status.didUploadToS3);
    EXPECT_EQ(status.lastErrorMessage, "portal down");

    status.apply(Attempt::failedToUpload("late"));
    status.apply(Attempt::completed());
    EXPECT_EQ(status.failureCount, 3);
    EXPECT_TRUE(status.didUploadToS3);
    EXPECT_EQ(status.lastErrorMessage, std::nullopt);
    EXPECT_TRUE(status.isAttemptInProgress) << "the store alone clears the mark";

    EXPECT_EQ(fs::encodeJSON(status), R"({"failureCount":3,"isAttemptInProgress":true,"didUploadToS3":true})");
}

TEST(EventPayload, UploadAttemptOneKeyForm) {
    const Attempt notify = Attempt::failedToNotifyPortal("boom", fs::URL::parse("https://portal.example/notify/1"));
    EXPECT_EQ(fs::encodeJSON(Attempt::failedToUpload("e")), R"({"failedToUpload":{"errorMessage":"e"}})");
    EXPECT_EQ(fs::encodeJSON(Attempt::failedToNotifyPortal("e")), R"({"failedToNotifyPortal":{"errorMessage":"e"}})");
    EXPECT_EQ(fs::encodeJSON(Attempt::completed()), R"({"completed":{}})");
    for (const Attempt& a : {Attempt::failedToUpload("e"), notify, Attempt::completed()}) {
        EXPECT_EQ(fs::decodeJSON<Attempt>(fs::encodeJSON(a)), a);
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
            EXPECT_EQ(fs::decodeJSON<Attempt>(c.json), *c.expected) << c.json;
        } else {
            EXPECT_THROW(fs::decodeJSON<Attempt>(c.json), fs::DecodingError) << c.json;
        }
    }
    for (const char* json : {"{}", R"({"failedToUpload":{"errorMessage":"e"},"completed":{}})"}) {
        try {
            fs::decodeJSON<Attempt>(json);
            ADD_FAILURE() << json;
        } catch (const fs::DecodingError& e) {
            EXPECT_EQ(e.kind(), fs::DecodingError::Kind::typeMismatch);
            EXPECT_EQ(e.debugDescription(), fs::kInvalidNumberOfKeys);
        }
    }
}

}  // namespace
}  // namespace tarvelon::common
