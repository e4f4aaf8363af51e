// The built TarvelonUpdater in a temporary root, with the launchctl stand-in first in PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/update_server.h"

namespace tarvelon::updater {
namespace {

namespace fnd = platform::foundation;
using ::testing::HasSubstr;

constexpr const char* kAgentDir = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kPlist = "/Library/LaunchDaemons/com.tarvelon.TarvelonUpdater.plist";

class UpdaterCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDirectory(kAgentDir);
        root.makeDirectory("/bin");
        std::filesystem::create_symlink(LAUNCHCTL_TOOL, root("/bin/launchctl"));
        // The children reach nothing but this machine, and the service's endpoint takes any port.
        const std::string settings = root.writeFile(std::string(kAgentDir) + "/Settings.json",
                                                    R"({"errorReportingNotifyEndpoint": "http://127.0.0.1:9/",
                                                        "errorReportingSessionsEndpoint": "http://127.0.0.1:9/",
                                                        "portalAPIBaseURL": "https://127.0.0.1:9/api/v1",
                                                        "updaterHealthPort": 0})");
        ::chmod(settings.c_str(), 0600);
        previousPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", (root("/bin") + ":" + previousPath_).c_str(), 1);
    }
    void TearDown() override {
        testing::runProcess({root("/bin/launchctl"), "bootout", "system/com.tarvelon.TarvelonUpdater"});
        ::setenv("PATH", previousPath_.c_str(), 1);
    }

    testing::ProcessResult updater(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TARVELON_UPDATER);
        return testing::runProcess(arguments);
    }
    std::string log(const char* name = "TarvelonUpdater.log") const {
        return fnd::readFile(root(std::string(kAgentDir) + "/" + name));
    }

    testing::TempRoot root;
    std::string previousPath_;
};

TEST_F(UpdaterCommandLine, InstallWritesThePropertyListOnce) {
    auto result = updater({"install"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string installed = fnd::readFile(root(kPlist));
    // The template's key order.
    std::vector<std::size_t> positions;
    for (const char* key : {"Label", "ProgramArguments", "WorkingDirectory", "SessionCreate", "KeepAlive", "RunAtLoad",
                            "Disabled", "StandardOutPath", "StandardErrorPath"}) {
        positions.push_back(installed.find(std::string("<key>") + key + "</key>"));
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << installed;
    const auto plist = fnd::parsePropertyList(installed);
    EXPECT_EQ(plist.find("Label")->asString(), "com.tarvelon.TarvelonUpdater");
    EXPECT_EQ(plist.find("ProgramArguments")->asArray().at(0).asString(),
              std::filesystem::canonical(TARVELON_UPDATER).string());
    EXPECT_EQ(plist.find("WorkingDirectory")->asString(), root(kAgentDir));
    EXPECT_EQ(plist.find("StandardErrorPath")->asString(), root(kAgentDir) + "/com.tarvelon.TarvelonUpdater.log");

    result = updater({"install"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(fnd::readFile(root(kPlist)), installed);
    EXPECT_THAT(log(), HasSubstr("sending install command to TarvelonUpdater service"));
    EXPECT_THAT(fnd::readFile(root("/var/log/launchctl.log")),
                HasSubstr(R"(["enable","system\/com.tarvelon.TarvelonUpdater"])"));
}

TEST_F(UpdaterCommandLine, VerbsPassLaunchctlStatusesThrough) {
    ASSERT_EQ(updater({"install"}).exitStatus, 0);
    ASSERT_EQ(updater({"start"}).exitStatus, 0) << log();
    auto result = updater({"start"});
    EXPECT_EQ(result.exitStatus, 37);
    EXPECT_THAT(log(), HasSubstr("unable to send start command to TarvelonUpdater service: Failed to start Tarvelon "
                                 "Updater Service: launchctl load " +
                                 root(kPlist) + ": exit status 37: Load failed: 37: "));
    EXPECT_EQ(updater({"restart"}).exitStatus, 0);
    EXPECT_EQ(updater({"stop"}).exitStatus, 0);
    EXPECT_THAT(log(), HasSubstr("stopping TarvelonUpdater version 0.14.182"));
    EXPECT_EQ(updater({"stop"}).exitStatus, 113);
    EXPECT_EQ(updater({"uninstall"}).exitStatus, 0);
    EXPECT_FALSE(fnd::fileExists(root(kPlist)));
}

TEST_F(UpdaterCommandLine, UnknownAndUpperCaseVerbsFailInTheWrapper) {
    auto result = updater({"frobnicate"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(log(), HasSubstr("unable to send frobnicate command to TarvelonUpdater service: Unknown action "
                                 "frobnicate"));
    // The install hook ignores case and enables the service; the wrapper knows only "install".
    result = updater({"INSTALL"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(log(), HasSubstr("Unknown action INSTALL"));
    EXPECT_THAT(fnd::readFile(root("/var/log/launchctl.log")), HasSubstr("enable"));
    EXPECT_FALSE(fnd::fileExists(root(kPlist)));
}

// The update mode in any letter case: the routine's failure on standard error and status 1, or 0
// after a check with no offers; the updater's requests carry the default identity.
TEST_F(UpdaterCommandLine, UpdateModeRunsThePackageRoutine) {
    auto result = updater({"UPDATE"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.standardError, HasSubstr("no such file or directory\n"));
    EXPECT_THAT(log("vUpdate.log"), HasSubstr("no such file or directory"));

    testing::UpdateServer server;
    const std::string agentDir = server.root.makeDirectory(kAgentDir);
    const std::string settings =
        server.root.writeFile(std::string(kAgentDir) + "/Settings.json", server.settingsJSON());
    ::chmod(settings.c_str(), 0600);
    server.root.writeFile(std::string(kAgentDir) + "/AgentConfig.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AgentID</key><integer>7</integer>"
                          "<key>APIKey</key><string>key</string><key>APIUrl</key><string>" +
                              server.portal.agentAPIURL() + "</string></dict></plist>");
    char* previous = ::get_current_dir_name();
    ASSERT_EQ(::chdir(agentDir.c_str()), 0);
    result = updater({"update"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    result = testing::runProcess({TARVELON_AGENT, "Update"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(::chdir(previous), 0);
    std::free(previous);
    const auto checks = server.portal.journal(testing::TestPortal::Route::updates);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].header("User-Agent"), "unset/unset (darwin; amd64)");
    EXPECT_EQ(checks[1].header("User-Agent"), "Tarvelon-Agent/0.14.182 (darwin; amd64)");
    EXPECT_EQ(checks[0].query, "agent=0.14.182&arch=amd64&platform=darwin&updater=0.14.182");
    EXPECT_TRUE(fnd::fileExists(agentDir + "/vUpdate.log"));
    EXPECT_TRUE(fnd::fileExists(agentDir + "/TarvelonUpdateFailures.state"));
}

}  // namespace
}  // namespace tarvelon::updater
