#include "velmora/url_request_retries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestPortal;

class RetriesTest : public ::testing::Test {
protected:
    url_session::Reply run(const Attempt& attempt, std::int64_t retries, std::int64_t interval) {
        return data(attempt, retries, interval, RetryContext{&clock, stop.get_token()});
    }
    Attempt noticeRequest() {
        return sending(url_session::Request{"PUT", portal.apiURL() + "oxa/events/1000?events=3"});
    }
    std::vector<std::string> lines() const { return capture.messages("url-request-extensions"); }

    testing::TempRoot root;
    testing::LogCapture capture;
    TestPortal portal;
    fnd::ManualContinuousClock clock;
    std::stop_source stop;
};

// A fixed reply, for what the portal cannot send (a response without URL or one that is not HTTP).
Attempt replying(long status, std::string body, std::optional<std::string> url = "https://portal.example/x",
                 bool isHTTP = true) {
    return [=] { return url_session::Reply{body, url_session::Response{url, isHTTP, status, {}}}; };
}

TEST_F(RetriesTest, AnInformationalStatusFailsAsAnyStatusOutsideTheSuccessfulOnes) {
    portal.enqueue(TestPortal::Route::notice, {199, "odd"});
    EXPECT_THAT([&] { run(noticeRequest(), 0, 5); },
                testing::ThrowsErrorCase(URLRequestErrors::requestFailed,
                                         "Request to " + portal.apiURL() + "oxa/events/1000 failed with error 199: "));
}

TEST_F(RetriesTest, AReplyThatKeepsFailingIsRetriedWithDoublingWaitsThenGivenUp) {
    struct Row {
        std::int64_t retries;
        std::int64_t interval;
        std::vector<std::int64_t> waits;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {0,
         5,
         {},
         {"Request failed: status = 503, response = busy; 0 retries left",
          "Request failed after 0 attempts, giving up"}},
        {4,
         5,
         {5, 10, 20, 40},
         {"Request failed: status = 503, response = busy; 4 retries left",
          "Request failed: status = 503, response = busy; 3 retries left",
          "Request failed: status = 503, response = busy; 2 retries left",
          "Request failed: status = 503, response = busy; 1 retries left",
          "Request failed: status = 503, response = busy; 0 retries left",
          "Request failed after 4 attempts, giving up"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.retries);
        fnd::ManualContinuousClock rowClock;
        testing::LogCapture rowCapture;
        portal.setDefault(TestPortal::Route::notice, {503, "busy"});
        const auto before = portal.journal(TestPortal::Route::notice).size();
        EXPECT_THAT(
            [&] { data(noticeRequest(), row.retries, row.interval, RetryContext{&rowClock}); },
            testing::ThrowsErrorCase(URLRequestErrors::requestFailed,
                                     "Request to " + portal.apiURL() + "oxa/events/1000 failed with error 503: busy"));
        EXPECT_EQ(rowClock.sleepSeconds(), row.waits);
        EXPECT_EQ(rowCapture.messages("url-request-extensions"), row.lines);
        EXPECT_EQ(portal.journal(TestPortal::Route::notice).size() - before, row.retries + 1u);
    }
}

TEST_F(RetriesTest, ALaterSuccessIsReturnedAndEarlierFailuresOnlyLogged) {
    portal.enqueue(TestPortal::Route::notice, {500, "first"});
    portal.enqueue(TestPortal::Route::notice, {500, "second"});
    portal.enqueue(TestPortal::Route::notice, {200, "done"});
    const auto reply = run(noticeRequest(), 4, 5);
    EXPECT_EQ(reply.body, "done");
    EXPECT_EQ(reply.response.statusCode, 200);
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{5, 10}));
    EXPECT_THAT(lines(), ElementsAre("Request failed: status = 500, response = first; 4 retries left",
                                     "Request failed: status = 500, response = second; 3 retries left"));
}

TEST_F(RetriesTest, OnlyStatusesFrom200To299Succeed) {
    for (const long status : {199L, 200L, 299L, 300L, 404L}) {
        SCOPED_TRACE(status);
        const bool succeeds = status >= 200 && status <= 299;
        if (succeeds) {
            EXPECT_EQ(run(replying(status, "ok"), 0, 5).response.statusCode, status);
        } else {
            EXPECT_THAT([&] { run(replying(status, "no"), 0, 5); },
                        testing::ThrowsErrorCase(URLRequestErrors::requestFailed));
        }
    }
}

TEST_F(RetriesTest, ATransportErrorOnEveryAttemptEndsWithThatError) {
    for (int i = 0; i < 3; ++i) portal.enqueue(TestPortal::Route::notice, {200, "x", {}, {}, true});
    EXPECT_THAT([&] { run(noticeRequest(), 2, 5); },
                ::testing::Throws<url_session::URLError>(
                    ::testing::Property(&url_session::URLError::code, url_session::codes::networkConnectionLost)));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{5, 10}));
    EXPECT_THAT(lines(), ::testing::IsEmpty());
}

TEST_F(RetriesTest, ACancelledWaitEndsTheCallWithoutFurtherAttempts) {
    portal.setDefault(TestPortal::Route::notice, {500, ""});
    clock.setHook([&](fnd::ContinuousClock::Duration) { stop.request_stop(); });
    EXPECT_THROW(run(noticeRequest(), 5, 5), fnd::CancellationError);
    EXPECT_EQ(portal.journal(TestPortal::Route::notice).size(), 1u);
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{5}));
}

TEST_F(RetriesTest, WaitsNeverOverflow) {
    EXPECT_THROW(run(replying(500, ""), 3, INT64_MAX / 2 + 1), URLRequestError);
    EXPECT_EQ(clock.sleeps(), (std::vector<fnd::ContinuousClock::Duration>(3, fnd::ContinuousClock::Duration::max())));
}

TEST_F(RetriesTest, RequestFailedTextsQuoteTheFirst200CharactersAndNoQuery) {
    std::string flags;  // one character of two code points each
    for (int i = 0; i < 250; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    std::string firstFlags;
    for (int i = 0; i < 200; ++i) firstFlags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string storage = portal.storageURL("p.zst", "X-Amz-Signature=s3cr3t&X-Amz-Credential=k");
    struct Row {
        const char* name;
        Attempt attempt;
        std::string text;
        std::string logged;
    };
    const Row rows[] = {
        {"long body", sending({"PUT", storage}),
         "Request to " + portal.storageURL("p.zst") + " failed with error 500: " + std::string(200, 'a'),
         std::string(500, 'a')},
        {"multi-byte body", sending({"PUT", storage}),
         "Request to " + portal.storageURL("p.zst") + " failed with error 500: " + firstFlags, flags},
        {"invalid UTF-8", sending({"PUT", storage}),
         "Request to " + portal.storageURL("p.zst") + " failed with error 500: <empty or unparsable response>",
         "<unable to parse response>"},
        {"no URL", replying(500, "x", std::nullopt), "Request to <URL unavailable> failed with error 500: x", "x"},
    };
    portal.enqueue(TestPortal::Route::storage, {500, std::string(500, 'a')});
    portal.enqueue(TestPortal::Route::storage, {500, flags});
    portal.enqueue(TestPortal::Route::storage, {500, "ok \xC3\x28 bad"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture rowCapture;
        EXPECT_THAT([&] { run(row.attempt, 0, 5); },
                    testing::ThrowsErrorCase(URLRequestErrors::requestFailed,
                                             ::testing::AllOf(row.text, Not(HasSubstr("s3cr3t")))));
        EXPECT_EQ(rowCapture.messages("url-request-extensions").front(),
                  "Request failed: status = 500, response = " + row.logged + "; 0 retries left");
    }
}

TEST_F(RetriesTest, AResponseThatIsNotHTTPIsRetriedSilentlyThenReported) {
    EXPECT_THAT(
        [&] { run(replying(0, "", "file:///x?q=1", false), 1, 5); },
        testing::ThrowsErrorCase(URLRequestErrors::nonHTTPResponse,
                                 "Expected response type of HTTPURLResponse but got <URLResponse> { URL: file:///x }"));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{5}));
    EXPECT_THAT(lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarvelon::velmora
