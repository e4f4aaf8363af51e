// The uninstall notification against the loopback test portal, from the configuration file of a
// temporary root: the uninstall tasks reported in order, then the deletion of the agent.

#include "agent/run/uninstall_notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/host_info.h"
#include "platform/foundation/base64.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/command/fake_runner.h"
#include "vlib/context/sleeper.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;

constexpr const char* kUninstallAPIKey = "Key0123456789abcdef0123456789abc";

class UninstallNotificationTest : public ::testing::Test {
protected:
    UninstallNotificationTest() {
        vlib::log::GlobalRedactWriter().SetSecrets({});
        runner.setHandler([](const vlib::command::Command&) -> gostd::Result<std::string> {
            return gostd::Unexpected(gostd::Error("no tools here"));
        });
        sources.runner = &runner;
        sources.defenderRunner = &runner;
        sources.hostname = []() -> gostd::Result<std::string> { return std::string("mac-mini.example"); };
        sources.interfaces = []() -> gostd::Result<std::vector<vlib::vlib::Interface>> {
            return std::vector<vlib::vlib::Interface>{};
        };
        sources.sleeper = &sleeper;
        sources.lastShutdownTime = []() -> gostd::Result<gostd::Time> { return gostd::Time::fromUnix(1734000000); };
        sources.cpuVendor = [] { return std::string("GenuineIntel"); };
        sources.publicDNS = [] { return false; };
        sources.platformStatus = []() -> gostd::Result<statuschecker::CheckerStatus> {
            return gostd::Unexpected(gostd::Error("no extension here"));
        };

        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        AgentConfigT file;
        file.APIUrl = portal.agentAPIURL();
        file.AllowHttp = true;
        file.AgentID = 7;
        file.APIKey = kUninstallAPIKey;
        EXPECT_TRUE(writePlistConfigToPath(file, configFile(agentDirectory())));
    }
    ~UninstallNotificationTest() override { vlib::log::GlobalRedactWriter().SetSecrets({}); }

    // The host readings and the pauses between portal attempts come from the test.
    std::vector<AgentOptions> options() {
        return {[this](RunningConfigT& config) {
            config.HostInfo.Sources = &sources;
            config.RequestSleeper = &sleeper;
        }};
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (const auto& request : portal.journal()) lines.push_back(request.method + " " + request.path);
        return lines;
    }

    testing::TempRoot root;
    testing::TestPortal portal;
    vlib::command::FakeRunner runner;
    vlib::context::FakeSleeper sleeper;
    HostInfoSources sources;
};

TEST_F(UninstallNotificationTest, ReportsEachUninstallTaskInOrderThenDeletesTheAgent) {
    // Neither type has a handler: each task fails and reports that, and the notification goes on.
    portal.enqueue(Route::uninstallTasks,
                   Reply(200, R"({"tasks":[{"id":5,"type":"no_such_type"},{"id":6,"type":"other_type"}]})"));
    ASSERT_TRUE(UninstallNotification(options()));

    EXPECT_THAT(requests(), ElementsAre("GET /api/v1/tasks/uninstall", "PUT /api/v1/tasks/5", "PUT /api/v1/tasks/6",
                                        "DELETE /api/v1/agents/7"));
    const std::string credentials = "Basic " + platform::foundation::base64Encode(std::string("7:") + kUninstallAPIKey);
    for (const auto& request : portal.journal()) EXPECT_EQ(request.header("Authorization"), credentials);
    const auto results = portal.journal(Route::taskResult);
    EXPECT_THAT(results.at(0).body, HasSubstr(R"("status":"failure")"));
    EXPECT_THAT(results.at(0).body, HasSubstr("invalid task type: 'no_such_type'"));
}

TEST_F(UninstallNotificationTest, AFailedFetchStopsBeforeTheDeletionAndAFailedDeletionIsReturned) {
    portal.enqueue(Route::uninstallTasks, Reply(200, "not json"));
    EXPECT_FALSE(UninstallNotification(options()));
    EXPECT_TRUE(portal.journal(Route::deleteAgent).empty());

    portal.enqueue(Route::deleteAgent, Reply(404, ""));
    const auto deleted = UninstallNotification(options());
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted.error().text(), HasSubstr("404"));
    EXPECT_EQ(portal.journal(Route::deleteAgent).size(), 1u);
}

TEST_F(UninstallNotificationTest, TheDeleteStepAloneUsesTheRecordsCredentials) {
    RunningConfigT config;
    config.UpdateConfig([this](AgentConfigT& current) {
        current.APIUrl = portal.agentAPIURL();
        current.AllowHttp = true;
        current.AgentID = 9;
        current.APIKey = kUninstallAPIKey;
    });
    ASSERT_TRUE(UninstallRestDelete(config));
    EXPECT_THAT(requests(), ElementsAre("DELETE /api/v1/agents/9"));
}

}  // namespace
}  // namespace tarvelon::agent
