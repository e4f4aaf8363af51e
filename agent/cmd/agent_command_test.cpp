// The built TarvelonAgent in a temporary root, with the launchctl stand-in first in PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/config/agent_config.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

extern char** environ;

namespace tarvelon::agent {
namespace {

namespace fnd = platform::foundation;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAgentDir = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kPlist = "/Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist";

// Whether the condition holds within the time given (looked at every 10 ms).
bool waitUntil(std::chrono::milliseconds within, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class AgentCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDirectory(kAgentDir);
        root.makeDirectory("/bin");
        std::filesystem::create_symlink(LAUNCHCTL_TOOL, root("/bin/launchctl"));
        // The children reach nothing but this machine.
        const std::string settings = root.writeFile(std::string(kAgentDir) + "/Settings.json",
                                                    R"({"errorReportingNotifyEndpoint": "http://127.0.0.1:9/",
                                                        "errorReportingSessionsEndpoint": "http://127.0.0.1:9/",
                                                        "portalAPIBaseURL": "https://127.0.0.1:9/api/v1",
                                                        "checkInURL": "https://127.0.0.1:9/phone_home",
                                                        "publicResolverAddress": "127.0.0.1",
                                                        "publicResolverDNSPort": 9,
                                                        "portalDomain": "portal.tarvelon.test",
                                                        "diagnoseCertificateTestURL": "https://127.0.0.1:9/",
                                                        "diagnoseFingerprintsURL": "https://127.0.0.1:9/f.json",
                                                        "diagnoseProbeURLs": ["https://127.0.0.1:9/probe"],
                                                        "diagnoseTraceRouteHost": "127.0.0.1"})");
        ::chmod(settings.c_str(), 0600);
        previousPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", (root("/bin") + ":" + previousPath_).c_str(), 1);
    }
    void TearDown() override {
        testing::runProcess({root("/bin/launchctl"), "bootout", "system/com.tarvelon.TarvelonAgent"});
        ::setenv("PATH", previousPath_.c_str(), 1);
    }

    testing::ProcessResult agent(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TARVELON_AGENT);
        return testing::runProcess(arguments);
    }
    std::string log() const { return fnd::readFile(root(std::string(kAgentDir) + "/TarvelonAgent.log")); }
    std::string panicLog() const { return fnd::readFile(root(std::string(kAgentDir) + "/TarvelonAgentPanic.log")); }
    // Each launchctl invocation's arguments, joined by blanks.
    std::vector<std::string> launchctlCalls() const {
        std::vector<std::string> calls;
        const std::string text = fnd::readFile(root("/var/log/launchctl.log"));
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
            const auto line = fnd::parseJSON(text.substr(start, end - start));
            std::string call;
            for (const auto& argument : line.find("arguments")->asArray()) {
                call += (call.empty() ? "" : " ") + argument.asString();
            }
            calls.push_back(call);
        }
        return calls;
    }

    testing::TempRoot root;
    std::string previousPath_;
};

TEST_F(AgentCommandLine, ConfigureWritesTheFirstConfigurationOnlyWhenMissingOrForced) {
    AgentConfigT templ;
    templ.Type = "full";
    root.makeDirectory("/Applications/Tarvelon.app/Contents/Resources");
    ASSERT_TRUE(writePlistConfigToPath(templ, initialConfigTemplatePath()));
    const std::string path = configFile(agentDirectory());

    auto result = agent({"CONFIGURE", "-account-key", "acct", "--organization-key=org"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    auto written = readPlistConfigFromPath(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->AccountKey, "acct");
    EXPECT_EQ(written->OrganizationKey, "org");
    EXPECT_EQ(written->Type, "full");
    EXPECT_EQ(written->APIUrl, "https://127.0.0.1:9/api/v1");
    EXPECT_THAT(log(), HasSubstr("configuring TarvelonAgent service"));

    const std::string first = fnd::readFile(path);
    result = agent({"configure", "-account-key", "other"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(fnd::readFile(path), first);

    result = agent({"Configure", "-account-key", "other", "-force"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    written = readPlistConfigFromPath(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->AccountKey, "other");
    EXPECT_EQ(written->OrganizationKey, "org");
}

TEST_F(AgentCommandLine, ConfigureWithAnUnknownFlagExitsWithTwo) {
    const auto result = agent({"configure", "-bogus"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.standardError, HasSubstr("flag provided but not defined: -bogus\nUsage of AgentConfigure:\n"));
    EXPECT_THAT(result.standardError, HasSubstr("The account key to use for this agent"));
    EXPECT_THAT(log(), HasSubstr("unable to configure TarvelonAgent service: unable to parse configuration: flag "
                                 "provided but not defined: -bogus"));
    EXPECT_FALSE(fnd::fileExists(configFile(agentDirectory())));
}

TEST_F(AgentCommandLine, CommandsNotBuiltYetFailWithTheirStatuses) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    for (const auto& c : std::vector<Case>{{{"Register"}, 3},
                                           {{"update"}, 1},
                                           {{"diagnose", "-o", root("/diagnose.log")}, 1},
                                           {{"diagnose", "-h"}, 0},
                                           {{"DIAGNOSE", "-bogus"}, 1}}) {
        SCOPED_TRACE(c.arguments[0]);
        const auto result = agent(c.arguments);
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
    }
    EXPECT_THAT(log(), HasSubstr("unable to register TarvelonAgent service: "));
    EXPECT_TRUE(fnd::fileExists(root(std::string(kAgentDir) + "/vUpdate.log")));
}

TEST_F(AgentCommandLine, RegisterKeepsAConfiguredAgentAndRegistersANewOne) {
    testing::TestPortal portal;
    AgentConfigT config;
    config.APIUrl = portal.agentAPIURL();
    config.AllowHttp = true;
    config.AccountKey = "acct";
    config.AgentID = 7;
    config.APIKey = "Key0123456789abcdef0123456789abc";
    const std::string path = configFile(agentDirectory());
    ASSERT_TRUE(writePlistConfigToPath(config, path));

    // Already registered: no request at all.
    auto result = agent({"register"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(portal.journal().empty());

    // Not yet registered: the portal's number and key end up in the file.
    config.AgentID = 0;
    config.APIKey.clear();
    ASSERT_TRUE(writePlistConfigToPath(config, path));
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                   R"(<key>ProductBuildVersion</key><string>23C71</string>)"
                   R"(<key>ProductName</key><string>macOS</string>)"
                   R"(<key>ProductVersion</key><string>14.2</string></dict></plist>)");
    // The stand-in finds its root from the path it was run by, which must end in /usr/bin/sw_vers.
    std::filesystem::create_directories(root("/usr/bin"));
    std::filesystem::create_symlink(SW_VERS_TOOL, root("/usr/bin/sw_vers"));
    ::setenv("PATH", (root("/usr/bin") + ":" + ::getenv("PATH")).c_str(), 1);
    // The host reading's public-DNS probe stays on this machine too.
    const std::string settings = root.writeFile(std::string(kAgentDir) + "/Settings.json",
                                                R"({"errorReportingNotifyEndpoint": "http://127.0.0.1:9/",
                                                    "errorReportingSessionsEndpoint": "http://127.0.0.1:9/",
                                                    "publicResolverAddress": "127.0.0.1",
                                                    "publicResolverDNSPort": 9})");
    ::chmod(settings.c_str(), 0600);
    portal.enqueue(
        testing::TestPortal::Route::register_,
        testing::TestPortal::Reply(201, R"({"agent":{"id":42,"api_key":"New0123456789abcdef0123456789abc"}})"));
    result = agent({"Register"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError << log();
    const auto written = readPlistConfigFromPath(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->AgentID, 42u);
    EXPECT_EQ(written->APIKey, "New0123456789abcdef0123456789abc");
    EXPECT_EQ(portal.journal(testing::TestPortal::Route::register_).size(), 1u);
    EXPECT_THAT(log(), Not(HasSubstr("New0123456789abcdef0123456789abc")));
}

TEST_F(AgentCommandLine, RegisterWithoutAConfigurationExitsWithThree) {
    const auto result = agent({"register"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_THAT(log(), HasSubstr("unable to register TarvelonAgent service: unable to get configuration: "));
}

TEST_F(AgentCommandLine, InstallWritesThePropertyListOnceAndEnablesEachTime) {
    auto result = agent({"Install"});
    ASSERT_EQ(result.exitStatus, 0) << panicLog();
    const std::string installed = fnd::readFile(root(kPlist));
    const auto plist = fnd::parsePropertyList(installed);
    EXPECT_EQ(plist.find("Label")->asString(), "com.tarvelon.TarvelonAgent");
    EXPECT_EQ(plist.find("ProgramArguments")->asArray().at(0).asString(),
              std::filesystem::canonical(TARVELON_AGENT).string());
    EXPECT_EQ(plist.find("StandardOutPath")->asString(), agentDirectory() + "/com.tarvelon.TarvelonAgent.log");
    struct stat st;
    ASSERT_EQ(::stat(root(kPlist).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    fnd::writeFile(root(kPlist), installed + "<!-- kept -->\n");
    result = agent({"install"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(fnd::readFile(root(kPlist)), installed + "<!-- kept -->\n");
    EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{"enable system/com.tarvelon.TarvelonAgent",
                                                          "enable system/com.tarvelon.TarvelonAgent"}));
    EXPECT_THAT(log(), HasSubstr("sending install command to TarvelonAgent service"));
}

TEST_F(AgentCommandLine, AFailingEnableIsPrintedIntoThePanicLogAndInstallGoesOn) {
    std::filesystem::remove(root("/bin/launchctl"));
    const std::string script = root.writeFile("/bin/launchctl",
                                              "#!/bin/sh\n"
                                              "echo \"Could not enable service: $2\"\n"
                                              "exit 5\n");
    ::chmod(script.c_str(), 0755);
    const auto result = agent({"install"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(panicLog(), HasSubstr("Error enabling service [com.tarvelon.TarvelonAgent]: "));
    EXPECT_THAT(panicLog(), HasSubstr("exit status 5"));
    EXPECT_TRUE(fnd::fileExists(root(kPlist)));
}

TEST_F(AgentCommandLine, StartStopAndRestartPassLaunchctlStatusesThrough) {
    ASSERT_EQ(agent({"install"}).exitStatus, 0);
    auto result = agent({"START"});
    ASSERT_EQ(result.exitStatus, 0) << panicLog() << log();
    result = agent({"start"});
    EXPECT_EQ(result.exitStatus, 37);
    EXPECT_THAT(log(), HasSubstr("unable to send start command to TarvelonAgent service: Failed to start Tarvelon "
                                 "Agent Service: launchctl load " +
                                 root(kPlist) + ": exit status 37: Load failed: 37: "));
    EXPECT_EQ(agent({"restart"}).exitStatus, 0);
    EXPECT_EQ(agent({"stop"}).exitStatus, 0);
    // The daemon the stand-in started ran its stop hook before it ended.
    EXPECT_THAT(log(), HasSubstr("stopping TarvelonAgent version 0.14.182"));
    EXPECT_EQ(agent({"Stop"}).exitStatus, 113);
    const auto calls = launchctlCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "load " + root(kPlist)), 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unload " + root(kPlist)), 3);
}

// launchd ends a service with SIGKILL when SIGTERM was not enough; the crash watcher that it
// started then takes its worker along, or the worker would go on writing the agent's files and
// keep the job loaded (every later start failing with 37).
TEST_F(AgentCommandLine, AServiceKilledOutrightLeavesNoWorkerAndStartsAgain) {
    ASSERT_EQ(agent({"install"}).exitStatus, 0);
    ASSERT_EQ(agent({"start"}).exitStatus, 0) << panicLog() << log();
    // The launchctl stand-in's record of the job.
    const auto state = fnd::parseJSON(fnd::readFile(root("/var/db/launchd-standin/com.tarvelon.TarvelonAgent.json")));
    // The program launchd started, the watcher, leads the job's group; its worker runs beside it.
    const auto watcher = static_cast<pid_t>(state.find("pgid")->asInteger());
    ASSERT_TRUE(waitUntil(std::chrono::seconds(60), [&] { return testing::liveProcessesOfGroup(watcher).size() >= 2; }))
        << log();
    // Only the worker runs the agent, and it binds itself to the watcher before that: a worker
    // killed while it is still loading ends only once it gets that far, which on a busy machine can
    // take longer than the second allowed below.
    ASSERT_TRUE(waitUntil(std::chrono::seconds(60), [&] {
        return log().find("starting TarvelonAgent version") != std::string::npos;
    })) << log();
    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
    EXPECT_TRUE(waitUntil(std::chrono::seconds(1), [&] { return testing::liveProcessesOfGroup(watcher).empty(); }));
    // (A worker left behind is ended by the teardown's bootout.)
    EXPECT_EQ(agent({"start"}).exitStatus, 0) << log();
}

TEST_F(AgentCommandLine, UnknownVerbExitsWithOne) {
    const auto result = agent({"--console=false", "Reload"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(log(), HasSubstr("unable to send reload command to TarvelonAgent service: Unknown action reload"));
}

TEST_F(AgentCommandLine, UninstallRemovesThePropertyList) {
    // An unregistered agent: the portal refuses its uninstall notification.
    testing::TestPortal portal;
    portal.setDefault(testing::TestPortal::Route::uninstallTasks, testing::TestPortal::Reply(401, ""));
    AgentConfigT config;
    config.APIUrl = portal.agentAPIURL();
    config.AllowHttp = true;
    ASSERT_TRUE(writePlistConfigToPath(config, configFile(agentDirectory())));
    ASSERT_EQ(agent({"install"}).exitStatus, 0);
    ASSERT_TRUE(fnd::fileExists(root(kPlist)));
    const auto result = agent({"uninstall"});
    EXPECT_EQ(result.exitStatus, 0) << panicLog();
    EXPECT_FALSE(fnd::fileExists(root(kPlist)));
    EXPECT_THAT(log(), HasSubstr("unable to uninstall TarvelonAgent service: "));
    // Nothing installed: the verb fails.
    EXPECT_EQ(agent({"uninstall"}).exitStatus, 1);
}

TEST_F(AgentCommandLine, AnUnparsableServiceFlagExitsWithTwo) {
    EXPECT_EQ(agent({"-bogus", "install"}).exitStatus, 2);
    EXPECT_THAT(log(), HasSubstr("unable to override agent config: flag provided but not defined: -bogus"));
    EXPECT_FALSE(fnd::fileExists(root(kPlist)));
}

TEST_F(AgentCommandLine, UninstallTellsThePortalBeforeTheDaemonGoes) {
    testing::TestPortal portal;
    AgentConfigT config;
    config.APIUrl = portal.agentAPIURL();
    config.AllowHttp = true;
    config.AgentID = 7;
    config.APIKey = "Key0123456789abcdef0123456789abc";
    ASSERT_TRUE(writePlistConfigToPath(config, configFile(agentDirectory())));
    portal.enqueue(testing::TestPortal::Route::uninstallTasks,
                   testing::TestPortal::Reply(200, R"({"tasks":[{"id":3,"type":"no_such_type"}]})"));
    ASSERT_EQ(agent({"install"}).exitStatus, 0);

    const auto result = agent({"Uninstall"});
    EXPECT_EQ(result.exitStatus, 0) << panicLog();
    std::vector<std::string> requests;
    for (const auto& request : portal.journal()) requests.push_back(request.method + " " + request.path);
    EXPECT_THAT(requests, ::testing::ElementsAre("GET /api/v1/tasks/uninstall", "PUT /api/v1/tasks/3",
                                                 "DELETE /api/v1/agents/7"));
    EXPECT_FALSE(fnd::fileExists(root(kPlist)));
    EXPECT_THAT(log(), Not(HasSubstr("unable to uninstall TarvelonAgent service")));
}

// The service mode of TarvelonAgent around a stand-in of the agent's work.
class AgentServiceMode : public AgentCommandLine {
protected:
    std::string marker() const { return root(std::string(kAgentDir) + "/probe-run"); }
    // The marker's text once the stand-in has started (empty when it never did).
    std::string awaitMarker() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fnd::fileExists(marker()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fnd::fileExists(marker()) ? fnd::readFile(marker()) : std::string();
    }
};

TEST_F(AgentServiceMode, ALaunchDaemonRunEndsWithZeroOnTermOrInterrupt) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(marker());
        const char* argv[] = {AGENT_SERVICE_PROBE, nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, AGENT_SERVICE_PROBE, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // The service run adds its service-name option.
        EXPECT_EQ(awaitMarker(), "console=0 options=1\n");
        ASSERT_EQ(::kill(pid, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const std::string text = log();
    std::size_t stops = 0;
    for (auto at = text.find("stopping TarvelonAgent version 0.14.182"); at != std::string::npos;
         at = text.find("stopping TarvelonAgent version 0.14.182", at + 1)) {
        ++stops;
    }
    EXPECT_EQ(stops, 2u);
}

TEST_F(AgentServiceMode, TheConsoleFlagRunsTheAgentInTheForeground) {
    const auto result = testing::runProcess({AGENT_SERVICE_PROBE, "--console"});
    // The work ran on the main thread, without the launchd service, and its end ends the process.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(fnd::readFile(marker()), "console=1 options=0\n");
    EXPECT_THAT(log(), HasSubstr("probe run ended"));
    EXPECT_FALSE(fnd::fileExists(root("/var/log/launchctl.log")));
}

}  // namespace
}  // namespace tarvelon::agent
