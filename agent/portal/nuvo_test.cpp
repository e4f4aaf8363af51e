#include "agent/portal/nuvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/global/global.h"
#include "agent/portal/portal_test_support.h"
#include "platform/foundation/base64.h"
#include "testing/raw_server.h"
#include "vlib/http/test_resolver.h"
#include "vlib/log/log_capture.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent {
namespace {

using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;
using std::chrono::seconds;

AgentConfigT checkInConfig(const std::string& urls) {
    AgentConfigT config;
    config.NuvoUrl = urls;
    config.HTTPUsername = "42";
    config.HTTPPassword = "api-key";
    config.AccountKeySha256 = "digest-of-account";
    config.OrganizationKey = "org-key";
    config.IntervalCheckNuvo = 30;
    return config;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(NuvoPhoneHomeTest, SendsHeadWithDigestCredentialsAndCanonicalHeaderNames) {
    testing::RawSocketServer server(
        testing::RawSocketServer::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    const auto pending = NuvoPhoneHome(checkInConfig(server.url("/phone_home")));
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_FALSE(*pending);

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests().front();
    EXPECT_EQ(head.rfind("HEAD /phone_home HTTP/1.1\r\n", 0), 0u) << head;
    const std::string credentials = platform::foundation::base64Encode(vlib::vlib::HexMD5HashOfBytes("42") + ":" +
                                                                       vlib::vlib::HexMD5HashOfBytes("api-key"));
    EXPECT_NE(head.find("\r\nAuthorization: Basic " + credentials + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccountkeysha256: digest-of-account\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nOrganizationkey: org-key\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: " + vlib::useragent::Get() + "\r\n"), std::string::npos) << head;
}

TEST(NuvoPhoneHomeTest, StatusRulesPerURL) {
    struct Case {
        std::vector<int> statuses;  // one per URL, in order
        bool pending;
        std::string failure;    // empty: none
        std::size_t requested;  // URLs asked before the answer
    };
    const std::vector<Case> cases = {
        {{200, 404}, true, "", 1},
        {{404, 200}, false, "", 1},
        {{503, 404}, false, "", 2},
        {{503}, false, "503 Service Unavailable", 1},
        {{404, 503}, false, "", 1},
        {{401}, false, "", 1},
        {{401, 503}, false, "503 Service Unavailable", 2},
        {{503, 401}, false, "", 2},
        {{500, 200}, true, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.statuses));
        testing::TestPortal portal;
        std::string urls;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            // The same route under distinct queries tells the URLs apart in the journal.
            portal.enqueue(Route::checkIn, Reply(c.statuses[i]));
            urls += (i ? "," : "") + portal.checkInURL() + "?n=" + std::to_string(i);
        }
        vlib::log::fakes::LogCapture log;
        const auto pending = NuvoPhoneHome(checkInConfig(urls));
        if (c.failure.empty()) {
            ASSERT_TRUE(pending) << pending.error();
            EXPECT_EQ(*pending, c.pending);
        } else {
            ASSERT_FALSE(pending);
            EXPECT_EQ(pending.error().text(), "unable to HEAD " + portal.checkInURL() +
                                                  "?n=" + std::to_string(c.statuses.size() - 1) + ": " + c.failure);
        }
        const auto journal = portal.journal(Route::checkIn);
        ASSERT_EQ(journal.size(), c.requested);
        for (std::size_t i = 0; i < journal.size(); ++i) {
            EXPECT_EQ(journal[i].method, "HEAD");
            EXPECT_EQ(journal[i].query, "n=" + std::to_string(i));
        }
        // A URL's failure is logged when the next URL is tried.
        if (c.statuses.front() >= 500 && c.requested > 1) {
            EXPECT_TRUE(contains(log.entries(), "warn unable to HEAD " + portal.checkInURL() +
                                                    "?n=0: " + std::to_string(c.statuses.front())))
                << ::testing::PrintToString(log.entries());
        }
    }
}

TEST(NuvoPhoneHomeTest, BadURLFailsOnlyThatURL) {
    testing::TestPortal portal;
    portal.enqueue(Route::checkIn, Reply(200));
    vlib::log::fakes::LogCapture log;
    for (const std::string& bad : {std::string(), std::string("http://127.0.0.1:1/\x01"), std::string("no-scheme")}) {
        SCOPED_TRACE(bad);
        const auto alone = NuvoPhoneHome(checkInConfig(bad));
        EXPECT_FALSE(alone);
    }
    const auto pending = NuvoPhoneHome(checkInConfig(std::string("http://x/\x7f,") + portal.checkInURL()));
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_TRUE(*pending);
    EXPECT_TRUE(contains(log.entries(), "warn unable to construct request: parse"));
}

TEST(NuvoPhoneHomeTest, FailedLookupIsSentOnceMoreThroughTheFallbackResolver) {
    testsupport::PortalEnvironment env;
    // The table standing for the system's resolver knows no name; only the fallback does.
    const vlib::http::HostTableScope systemResolver({});
    env.portal.enqueue(Route::checkIn, Reply(200));
    // The check-in trusts the portal's chain through the settings, as the system trust store would.
    const std::string url = env.portal.agentAPIHostURL();
    const std::string hostURL = url.substr(0, url.find("/api/v1")) + "/phone_home";
    vlib::log::fakes::LogCapture log;
    const auto pending = NuvoPhoneHome(checkInConfig(hostURL));
    ASSERT_TRUE(pending) << pending.error() << ::testing::PrintToString(log.entries());
    EXPECT_TRUE(*pending);
    EXPECT_EQ(env.portal.journal(Route::checkIn).size(), 1u);
}

// The check-in thread on recorded pauses: each test scripts the check-ins' answers and ends the
// thread by cancelling its context once the script is used up.
class NuvoThreadTest : public ::testing::Test {
protected:
    void SetUp() override { global::SetAcceleratedProcessing(false); }
    void TearDown() override { global::SetAcceleratedProcessing(false); }

    // Runs the thread until the script is done; returns the pauses it asked for.
    std::vector<seconds> run(std::deque<std::function<gostd::Result<bool>()>> script) {
        auto [context, cancel] = vlib::context::WithCancel(vlib::context::Background());
        NuvoThreadHooks hooks;
        hooks.sleeper = &sleeper_;
        hooks.context = context;
        hooks.jitter = [](int low, int high) {
            EXPECT_EQ(low, 0);
            EXPECT_EQ(high, 15);
            return 7;
        };
        hooks.phoneHome = [&, &cancel = cancel](const AgentConfigT& config) -> gostd::Result<bool> {
            EXPECT_EQ(config.NuvoUrl, "http://127.0.0.1:9/phone_home");
            auto next = std::move(script.front());
            script.pop_front();
            if (script.empty()) cancel();
            return next();
        };
        hooks.cancelSurvey = [this] { ++cancelled_; };
        hooks.trigger = [this](surveyloop::SurveyTrigger value) { triggers_.push_back(value); };
        RunningConfigT config;
        config.SetConfig(checkInConfig("http://127.0.0.1:9/phone_home"));
        NuvoThread(config, hooks);
        std::vector<seconds> pauses;
        for (const auto pause : sleeper_.pauses()) pauses.push_back(std::chrono::duration_cast<seconds>(pause));
        return pauses;
    }

    static gostd::Result<bool> failed() { return gostd::Unexpected(gostd::Error("unable to HEAD x: 503")); }

    vlib::context::FakeSleeper sleeper_;
    int cancelled_ = 0;
    std::vector<surveyloop::SurveyTrigger> triggers_;
};

TEST_F(NuvoThreadTest, BackoffGrowsByFiveSecondsUpToItsLimitAndResetsOnSuccess) {
    std::deque<std::function<gostd::Result<bool>()>> script;
    for (int i = 0; i < 40; ++i) script.push_back(failed);
    script.push_back([] { return gostd::Result<bool>(false); });
    script.push_back(failed);
    const auto pauses = run(script);

    // First wait, then per check-in: the jitter, then back-off plus the interval.
    ASSERT_EQ(pauses.size(), 1u + 2 * 42);  // the last one is asked for, then cut by the cancel
    EXPECT_EQ(pauses[0], seconds(30));
    for (std::size_t i = 0; i < 41; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pauses[1 + 2 * i], seconds(7));
        const seconds backoff = i < 40 ? std::min(seconds(5 * (i + 1)), seconds(180)) : seconds(0);
        EXPECT_EQ(pauses[2 + 2 * i], backoff + seconds(30));
    }
    EXPECT_EQ(triggers_.size(), 0u);
    EXPECT_FALSE(global::AcceleratedProcessing());
}

TEST_F(NuvoThreadTest, PendingWorkSetsTheFlagCancelsTheSurveyAndTriggersTasksOnly) {
    std::deque<std::function<gostd::Result<bool>()>> script;
    script.push_back([] { return gostd::Result<bool>(false); });
    script.push_back([] { return gostd::Result<bool>(true); });
    script.push_back([] { return gostd::Result<bool>(false); });
    run(script);
    EXPECT_EQ(triggers_, std::vector<surveyloop::SurveyTrigger>{surveyloop::kTasksOnly});
    EXPECT_EQ(cancelled_, 1);
    EXPECT_TRUE(global::AcceleratedProcessing());
}

TEST_F(NuvoThreadTest, AFaultEndsOnlyTheThread) {
    std::deque<std::function<gostd::Result<bool>()>> script;
    script.push_back([]() -> gostd::Result<bool> { throw std::runtime_error("broken check-in"); });
    script.push_back([] { return gostd::Result<bool>(true); });
    run(script);  // returns: the fault ended the thread before the second check-in
    EXPECT_TRUE(triggers_.empty());
}

TEST(AddJitterTest, StaysInItsRange) {
    EXPECT_EQ(AddJitter(5, 5), 5);
    for (int i = 0; i < 200; ++i) {
        const int value = AddJitter(540, 660);
        EXPECT_GE(value, 540);
        EXPECT_LT(value, 660);
    }
}

}  // namespace
}  // namespace tarvelon::agent
