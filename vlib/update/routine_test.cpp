#include "vlib/update/routine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/update_server.h"
#include "testing/zip_writer.h"
#include "vlib/context/sleeper.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::vlib::update {
namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;
using tarvelon::testing::ErrorText;
using tarvelon::testing::TestPortal;
using tarvelon::testing::ZipWriter;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// The routine against the pinned loopback portal, applying packages into a folder of the test root.
class UpdateRoutineTest : public ::testing::Test {
protected:
    UpdateRoutineTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        agentDir_ = server_.root.makeDirectory("/agent");
        install_ = server_.root.makeDirectory("/install");
        options_.agentDirectory = agentDir_;
        options_.loadConfig = [this](registerconfig::AgentConfig& config) -> gostd::Result<void> {
            config.AgentId = 42;
            config.ApiKey = "key";
            config.ApiUrl = server_.portal.agentAPIURL();
            return {};
        };
        options_.package.installDirectory = install_;
        options_.package.sleeper = &sleeper_;
        options_.pause.sleeper = &sleeper_;
        options_.pause.drawSeconds = [] { return 0; };
        options_.now = [] { return gostd::Time::fromUnix(kNow).inUTC(); };
    }

    // Offers these packages: (service, version, bytes served); a checksum of other bytes fails.
    struct Offer {
        std::string service;
        std::string version;
        bool good = true;
    };
    void offer(const std::vector<Offer>& offers) {
        std::string body = "[";
        for (const Offer& o : offers) {
            const std::string name = o.service + "-" + o.version + ".wyu";
            const std::string bytes = ZipWriter().addFile("base/" + o.service + ".txt", o.version).finish();
            server_.portal.putArchive(name, bytes);
            if (body.size() > 1) body += ",";
            body += R"({"service":")" + o.service + R"(","version":")" + o.version + R"(","url":")" +
                    server_.portal.archiveURL(name) + R"(","sha256_checksum":")" +
                    testing::sha256Hex(o.good ? bytes : bytes + "x") + "\"}";
        }
        server_.portal.enqueue(TestPortal::Route::updates, TestPortal::Reply(200, body + "]"));
    }
    std::string failurePath() const { return agentDir_ + "/TarvelonUpdateFailures.state"; }
    void writeFailures(const std::string& service, const std::string& version, std::int64_t count,
                       std::int64_t hoursAgo) {
        fnd::writeFile(failurePath(), "{\"" + service + R"(": {"version": ")" + version + R"(", "last_failure": ")" +
                                          gostd::formatRFC3339(gostd::Time::fromUnix(kNow - hoursAgo * 3600).inUTC()) +
                                          R"(", "failure_count": )" + std::to_string(count) + "}}");
    }
    fnd::Value failures() const { return fnd::parseJSON(fnd::readFile(failurePath())); }
    std::vector<TestPortal::Recorded> confirmations() const {
        std::vector<TestPortal::Recorded> puts;
        for (auto& request : server_.portal.journal(TestPortal::Route::updates)) {
            if (request.method == "PUT") puts.push_back(request);
        }
        return puts;
    }

    testing::UpdateServer server_;
    log::fakes::LogCapture log_;
    context::FakeSleeper sleeper_;
    std::string agentDir_;
    std::string install_;
    UpdateOptions options_;
};

TEST_F(UpdateRoutineTest, TheInstalledVersionIsSkippedAndNothingIsConfirmed) {
    offer({{"agent", "0.14.182"}});
    EXPECT_FALSE(Update(options_));
    EXPECT_THAT(log_.entries(), Contains("warn skipping agent version 0.14.182"));
    EXPECT_TRUE(server_.portal.journal(TestPortal::Route::archive).empty());
    EXPECT_TRUE(confirmations().empty());
    EXPECT_EQ(fnd::readFile(failurePath()), "{}");

    // No offers at all: the file is written again, nothing confirmed.
    EXPECT_FALSE(Update(options_));
    EXPECT_EQ(fnd::readFile(failurePath()), "{}");
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(UpdateRoutineTest, ThreeFailuresPauseAVersionForADay) {
    writeFailures("agent", "1.0.0", 3, 23);
    offer({{"agent", "1.0.0"}});
    EXPECT_FALSE(Update(options_));
    EXPECT_THAT(log_.entries(),
                Contains("warn skipping agent version 1.0.0: failed 3 times, will retry after 2027-01-15T09:00:00Z"));
    EXPECT_TRUE(server_.portal.journal(TestPortal::Route::archive).empty());
    EXPECT_EQ(failures().find("agent")->find("failure_count")->asInteger(), 3);

    writeFailures("agent", "1.0.0", 3, 25);
    offer({{"agent", "1.0.0"}});
    EXPECT_FALSE(Update(options_));
    EXPECT_EQ(fnd::readFile(install_ + "/agent.txt"), "1.0.0");
    EXPECT_EQ(fnd::readFile(failurePath()), "{}");
    const auto puts = confirmations();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_THAT(puts[0].query, HasSubstr("agent=1.0.0"));
    EXPECT_THAT(puts[0].query, HasSubstr("updater=0.14.182"));
}

TEST_F(UpdateRoutineTest, AnotherVersionStartsTheCountOver) {
    writeFailures("agent", "1.0.0", 5, 1);
    offer({{"agent", "2.0.0", false}});
    const auto failed = Update(options_);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->text(), HasSubstr("unable to perform update"));
    const auto saved = failures();
    const auto record = saved.find("agent");
    EXPECT_EQ(record->find("version")->asString(), "2.0.0");
    EXPECT_EQ(record->find("failure_count")->asInteger(), 1);
    EXPECT_EQ(record->find("last_failure")->asString(), "2027-01-15T08:00:00Z");
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(UpdateRoutineTest, OneOfferFailsAndAnotherIsAppliedAndConfirmed) {
    offer({{"agent", "2.0.0", false}, {"updater", "2.0.0"}, {"helper", "1.0.0"}});
    const auto failed = Update(options_);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->text(), HasSubstr("unable to perform update"));
    EXPECT_EQ(failed->text().find('\n'), std::string::npos) << "one failure, one line";
    const auto saved = failures();
    EXPECT_NE(saved.find("agent"), nullptr);
    EXPECT_EQ(saved.find("updater"), nullptr);
    EXPECT_EQ(fnd::readFile(install_ + "/updater.txt"), "2.0.0");
    const auto puts = confirmations();
    ASSERT_EQ(puts.size(), 1u);
    // The service the installed versions did not name is confirmed too.
    EXPECT_EQ(puts[0].query, "agent=0.14.182&arch=amd64&helper=1.0.0&platform=darwin&updater=2.0.0");
}

TEST_F(UpdateRoutineTest, AFailedCheckWritesNothingAndACorruptFailureFileCountsAsEmpty) {
    server_.portal.enqueue(TestPortal::Route::updates, TestPortal::Reply(500));
    const auto failed = Update(options_);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->text(), HasSubstr("unable to check for updates"));
    EXPECT_FALSE(fnd::fileExists(failurePath()));

    fnd::writeFile(failurePath(), R"({"agent": {"version": 7)");
    offer({{"agent", "3.0.0", false}});
    EXPECT_TRUE(Update(options_));
    EXPECT_EQ(failures().find("agent")->find("failure_count")->asInteger(), 1);

    options_.loadConfig = [](registerconfig::AgentConfig&) -> gostd::Result<void> {
        return gostd::Unexpected(gostd::Error("open AgentConfig.plist: no such file or directory"));
    };
    EXPECT_THAT(Update(options_), ::testing::Optional(ErrorText("open AgentConfig.plist: no such file or directory")));
}

TEST(FailureRecord, RetryTimeAndSkipRule) {
    failureState state;
    const auto at = [](std::int64_t hours) { return gostd::Time::fromUnix(kNow + hours * 3600).inUTC(); };
    state.recordFailure("agent", "1.0", at(0));
    state.recordFailure("agent", "1.0", at(0));
    EXPECT_FALSE(state.shouldSkipUpdate("agent", "1.0", at(1)));
    state.recordFailure("agent", "1.0", at(0));
    EXPECT_TRUE(state.shouldSkipUpdate("agent", "1.0", at(24)));
    EXPECT_FALSE(state.shouldSkipUpdate("agent", "1.0", gostd::Time::fromUnix(kNow + 24 * 3600, 1)));
    EXPECT_FALSE(state.shouldSkipUpdate("agent", "1.1", at(1)));
    EXPECT_FALSE(state.shouldSkipUpdate("updater", "1.0", at(1)));
    EXPECT_EQ(state.records.at("agent").RetryAt().unixSeconds, kNow + 24 * 3600);
    state.recordSuccess("agent");
    EXPECT_TRUE(state.records.empty());
}

}  // namespace
}  // namespace tarvelon::vlib::update
