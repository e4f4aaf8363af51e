#include "agent/survey/survey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/global/global.h"
#include "agent/portal/portal_test_support.h"
#include "testing/test_portal.h"
#include "vlib/command/fake_runner.h"
#include "vlib/context/sleeper.h"
#include "vlib/log/log_capture.h"
#include "vlib/log/redact_writer.h"
#include "vlib/mdatp/mdatp.h"

namespace tarvelon::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;
namespace json = vlib::json;

constexpr const char* kAgentFolder = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kBinFolder = "/Applications/Tarvelon.app/Contents/MacOS";

std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string plistOf(const std::string& label, const std::string& program) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Label</key><string>)" +
           label + "</string><key>Program</key><string>" + program + "</string></dict></plist>\n";
}

constexpr const char* kIORegOutput = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><array><dict>
<key>IOPlatformSerialNumber</key><string>C02TEST</string>
<key>IOPlatformUUID</key><string>0000-UUID</string>
<key>manufacturer</key><data>QXBwbGUgSW5jLgA=</data>
<key>model</key><data>TWFjbWluaTksMQA=</data>
<key>board-id</key><data>TWFjLTEyMwA=</data>
</dict></array></plist>
)";

// A host whose tools, services and files answer from tables under a temporary root, and a test
// portal that takes the surveys.
class SurveyHost : public ::testing::Test {
protected:
    SurveyHost() {
        global::SetProcessingPause(std::chrono::milliseconds(0));
        global::SetAcceleratedProcessing(false);
        vlib::log::GlobalRedactWriter().SetSecrets({});

        tools["uname -srm"] = std::string("Darwin 23.2.0 x86_64");
        tools["sw_vers -buildVersion"] = std::string("23C71");
        tools["sw_vers -productVersion"] = std::string("14.2.1");
        tools["sw_vers -productName"] = std::string("macOS");
        tools["ioreg -a -rd1 -c IOPlatformExpertDevice"] = std::string(kIORegOutput);
        tools["last console"] = std::string("admin     console  Tue Dec 17 09:12   still logged in\n");
        tools["csrutil status"] = std::string("System Integrity Protection status: enabled.");
        runner.setHandler([this](const vlib::command::Command& command) -> gostd::Result<std::string> {
            std::string line = basename(command.program);
            for (const auto& arg : command.args) line += " " + arg;
            if (auto hook = hooks.find(line); hook != hooks.end()) hook->second();
            if (line == "sfltool dumpbtm") return btmDump;
            if (command.program == "codesign") return std::string();
            if (command.program == vlib::mdatp::ClientPath()) {
                std::string query;
                for (const auto& arg : command.args) query += (query.empty() ? "" : " ") + arg;
                if (auto found = defender.find(query); found != defender.end()) return found->second;
                return gostd::Unexpected(gostd::Error("unexpected Defender query " + query));
            }
            if (auto found = tools.find(line); found != tools.end()) return found->second;
            return gostd::Unexpected(gostd::Error("no tool " + line));
        });

        hostSources.runner = &runner;
        hostSources.defenderRunner = &runner;
        hostSources.hostname = []() -> gostd::Result<std::string> { return std::string("mac-mini.example"); };
        hostSources.interfaces = []() -> gostd::Result<std::vector<vlib::vlib::Interface>> {
            vlib::vlib::Interface en0{4, "en0", {0xaa, 0xbb, 0xcc, 0, 0, 1}, {}, 0, {}};
            en0.Addrs.push_back(vlib::vlib::InterfaceAddress::parse("10.1.2.3/24"));
            return std::vector<vlib::vlib::Interface>{en0};
        };
        hostSources.sleeper = &sleeper;
        hostSources.lastShutdownTime = []() -> gostd::Result<gostd::Time> { return gostd::Time::fromUnix(1734000000); };
        hostSources.cpuVendor = [] { return std::string("GenuineIntel"); };
        hostSources.publicDNS = [] { return true; };
        hostSources.platformStatus = [this] { return extensionStatus; };
        config.HostInfo.Sources = &hostSources;

        extensionStatus = statuschecker::CheckerStatus{};
        extensionStatus->Status.ExtensionStatus = "installed";
        extensionStatus->Status.Version = "1.2.3";

        sources.runner = &runner;
        sources.sleeper = &sleeper;
        sources.firewall = [this] {
            if (auto hook = hooks.find("firewall"); hook != hooks.end()) hook->second();
            if (firewallThrows) throw std::runtime_error("boom");
            return firewallReading;
        };
        sources.platformStatus = [this] {
            if (auto hook = hooks.find("extension status"); hook != hooks.end()) hook->second();
            return extensionStatus;
        };
        sources.platformExpert = &platformExpert;
        sources.tickCount = []() -> gostd::Result<std::uint64_t> { return 2 * 3600 * 1000 + 59999; };
        sources.activity = &activity;
        sources.upload.blobClientOptions = {[this](vlib::blobstorage::BlobStorageClient& client) {
            vlib::http::ClientOptions http;
            http.dialer.caBundle = env.root.path() + "/trusted.pem";
            client.retryClient.client = vlib::http::Client(http);
            client.retryClient.sleeper = &sleeper;
        }};
        config.SurveyCollaborators = &sources;
        config.RequestSleeper = &sleeper;

        config.RootDir = env.root.makeDirectory(kAgentFolder);
        config.BinDir = env.root.makeDirectory(kBinFolder);
        for (const char* name : kAgentFileNames) env.root.writeFile(std::string(kBinFolder) + "/" + name, name);
        env.root.writeFile(std::string(kAgentFolder) + "/TarvelonAgent.log", "0123456789");
        env.root.writeFile(std::string(kAgentFolder) + "/com.tarvelon.TarvelonAgent.log", "01234");

        config.UpdateConfig([this](AgentConfigT& settings) {
            settings = DefaultAgentConfig([](std::uint32_t) { return 3u; });
            settings.APIUrl = env.portal.agentAPIURL();
            settings.AgentID = 42;
            settings.HTTPUsername = "42";
            settings.HTTPPassword = "api-key";
            settings.AccountKey = "account-key";
            settings.ForcedSurveyInterval = 95;
            settings.IntervalRunSurvey = 900;
        });
        env.portal.setDefault(Route::surveyAnnounce, Reply{201, R"({"survey_time":7,"presigned_url":")" +
                                                                    env.portal.storageURL("survey") + R"("})"});
        CreateSurveyContext(config);
    }

    void addLaunchItem(const std::string& label, const std::string& programBytes) {
        const std::string program = env.root.writeFile("/usr/local/bin/" + label, programBytes);
        const std::string plist =
            env.root.writeFile("/Library/LaunchDaemons/" + label + ".plist", plistOf(label, program));
        if (btmDump.empty()) btmDump = " Records for UID 0 : 11112222-3333-4444-5555-666677778888\n Items:\n";
        const int number = ++launchItemCount;
        btmDump += " #" + std::to_string(number) + ":\n                 UUID: 3f2a3b4c-0000-1111-2222-33334444555" +
                   std::to_string(number) +
                   "\n                 Type: legacy daemon (0x10010)\n           Identifier: 16." + label +
                   "\n                  URL: file://" + plist + "\n";
    }

    void installDefender(const std::string& health) {
        env.root.writeFile("/Applications/Microsoft Defender.app/Contents/Resources/Tools/wdavdaemonclient", "");
        defender["health --output json"] = health;
        defender["health --details system_extensions --output json"] =
            std::string(R"({"endpointSecurityExtensionInstalled":true,"endpointSecurityExtensionReady":true,)"
                        R"("networkExtensionEnabled":true,"networkExtensionInstalled":true})");
    }

    std::vector<testing::TestPortal::Recorded> uploads() const { return env.portal.journal(Route::storage); }
    json::Value lastDocument() const {
        const auto stored = uploads();
        return stored.empty() ? json::Value() : json::Value::parse(stored.back().body);
    }

    testsupport::PortalEnvironment env;
    std::map<std::string, gostd::Result<std::string>> tools;
    std::map<std::string, gostd::Result<std::string>> defender;
    std::map<std::string, std::function<void()>> hooks;
    std::string btmDump;
    int launchItemCount = 0;
    agent::Firewall firewallReading;
    bool firewallThrows = false;
    gostd::Result<statuschecker::CheckerStatus> extensionStatus;
    vlib::command::FakeRunner runner;
    vlib::context::FakeSleeper sleeper;
    HostInfoSources hostSources;
    PlatformExpertCache platformExpert{&runner};
    ActivityRecord activity{env.root.path() + "/activity.state"};
    SurveySources sources;
    RunningConfigT config;
};

TEST_F(SurveyHost, ASecondRunOnAnUnchangedHostSendsNothingButCountsTheRun) {
    addLaunchItem("com.example.a", "program a");
    vlib::log::fakes::LogCapture log;

    EXPECT_TRUE(SurveyAndSend(config, false));
    EXPECT_FALSE(SurveyAndSend(config, false));

    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(config.SurveyCounterOverall, 2u);
    EXPECT_EQ(config.SurveyCounterSubmitted, 1u);
    EXPECT_FALSE(config.InitialSurvey);
    EXPECT_EQ(activity.Snapshot().SurveyUploadCount, 1u);
    const auto lines = log.entries();
    EXPECT_THAT(lines, Contains(HasSubstr("info processed survey#0 in ")));
    EXPECT_THAT(lines, Contains(::testing::AllOf(HasSubstr("processed survey#0 in "), HasSubstr(": forced survey"))));
    EXPECT_THAT(lines,
                Contains(::testing::AllOf(HasSubstr("processed survey#1 in "), HasSubstr(": no change detected"))));
    EXPECT_THAT(lines, Contains("debug submitting survey#0 to portal"));
    EXPECT_THAT(lines, Not(Contains("debug submitting survey#1 to portal")));
}

TEST_F(SurveyHost, ARunWhoseOnlyNewsIsAFailureIsNotSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root reads the background-task dump";
    ASSERT_TRUE(SurveyAndSend(config, false));
    hooks["sfltool dumpbtm"] = [this] { btmDump = "garbage line\n"; };

    const SurveyStatsT stats = Survey(config, false);
    EXPECT_TRUE(stats.LaunchItemError);
    EXPECT_FALSE(stats.LaunchItemChange);
    EXPECT_THAT(stats.Errors, Contains(HasSubstr("problem reading line [garbage line]")));
    EXPECT_FALSE(SendSurvey(stats));
    EXPECT_FALSE(SurveyAndSend(config, false));
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(SurveyHost, TheRunAfterAFailedUploadIsSentWithTheFailureAndTheMetricsGivenBack) {
    config.AgentMetrics = {{"restarts", 2}};
    env.portal.enqueue(Route::surveyAnnounce, Reply{500, "down"});
    EXPECT_FALSE(SurveyAndSend(config, false));
    EXPECT_FALSE(config.InitialSurvey);  // cleared after any attempt
    EXPECT_EQ(config.AgentMetrics, (std::map<std::string, std::int64_t>{{"restarts", 2}}));
    EXPECT_EQ(activity.Snapshot().SurveyUploadCount, 0u);
    const std::string failure = config.LastSurveyError;
    EXPECT_THAT(failure, HasSubstr("failed to create direct survey upload: unable to POST "));

    // Nothing changed on the host and the run is not forced (the interval is far), yet it is sent.
    activity.SurveyUploaded();
    ASSERT_TRUE(SurveyAndSend(config, false));
    const json::Value stats = lastDocument()["survey_timestats"];
    EXPECT_EQ(stats["survey_last_posted"], false);
    EXPECT_EQ(stats["survey_last_error"], failure);
    EXPECT_EQ(stats["survey_forced"], false);
    EXPECT_EQ(stats["survey_initial"], false);
    EXPECT_EQ(stats["survey_count_overall"], 1);
    EXPECT_EQ(stats["metrics"], json::Value::parse(R"({"restarts":2})"));
    EXPECT_TRUE(config.AgentMetrics.empty());
    EXPECT_EQ(config.LastSurveyError, "");
}

TEST(SurveyForcedRule, TheIntervalProductIsComputedIn64Bits) {
    const gostd::Time now = gostd::Time::fromUnix(1'800'000'000);
    const auto ago = [&](std::int64_t seconds) { return gostd::Time::fromUnix(now.unixSeconds - seconds); };
    struct Case {
        const char* name;
        gostd::Time lastUpload;
        std::uint32_t forced;
        std::uint32_t run;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"interval 1 always", ago(1), 1, 900, true},
        {"interval 0 always", ago(1), 0, 900, true},
        {"no upload yet", gostd::Time{}, 95, 900, true},
        {"just short of 95 x 900", ago(85499), 95, 900, false},
        {"95 x 900 reached", ago(85500), 95, 900, true},
        // 65536 x 65536 wraps to 0 in 32 bits, which would force every run.
        {"a product beyond 32 bits", ago(86400), 65536, 65536, false},
        {"a product beyond 32 bits reached", ago(std::int64_t{1} << 32), 65536, 65536, true},
        {"an upload date in the future", ago(-60), 95, 900, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(surveyForcedByInterval(c.lastUpload, c.forced, c.run, now), c.expected);
    }
}

TEST_F(SurveyHost, ARecordedUploadLongAgoForcesTheRun) {
    ASSERT_TRUE(SurveyAndSend(config, false));
    EXPECT_FALSE(Survey(config, false).SurveyForced);
    EXPECT_TRUE(Survey(config, true).SurveyForced);
    config.UpdateConfig([](AgentConfigT& settings) { settings.ForcedSurveyInterval = 1; });
    EXPECT_TRUE(Survey(config, false).SurveyForced);
}

// A cancellation is noticed at the next checkpoint: the steps after it do not run, and the run
// sends nothing, counts itself and leaves the first-run flag alone.
TEST_F(SurveyHost, ACancelledRunStopsAtItsNextCheckpoint) {
    struct Case {
        const char* hook;
        bool firewallRan;
        bool extensionRan;
        bool agentFilesRan;
    };
    const std::vector<Case> cases = {
        {"sfltool dumpbtm", false, false, false},
        {"firewall", true, false, false},
        {"extension status", true, true, false},
        {"uname -srm", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        if (std::string(c.hook) == "sfltool dumpbtm" && ::geteuid() != 0) continue;  // only root reads the dump
        hooks.clear();
        hooks[c.hook] = [this] { CancelSurveyProcessing(config); };
        CreateSurveyContext(config);
        const SurveyStatsT stats = Survey(config, false);
        EXPECT_TRUE(SurveyCanceled(config));
        EXPECT_EQ(stats.FirewallStats.has_value(), c.firewallRan);
        EXPECT_EQ(stats.SystemExtensionStats.has_value(), c.extensionRan);
        EXPECT_EQ(stats.MdeReadinessStats.has_value(), c.extensionRan);
        EXPECT_EQ(stats.AgentFilesCount, c.agentFilesRan ? 5 : 0);

        CreateSurveyContext(config);
        const std::uint32_t before = config.SurveyCounterOverall;
        vlib::log::fakes::LogCapture log;
        EXPECT_FALSE(SurveyAndSend(config, true));
        EXPECT_EQ(config.SurveyCounterOverall, before + 1);
        EXPECT_TRUE(config.InitialSurvey);
        EXPECT_THAT(log.entries(), Contains(HasSubstr("info canceled survey#" + std::to_string(before) + " after ")));
    }
    EXPECT_TRUE(uploads().empty());
}

TEST(SurveyContextState, LivesUntilItsFirstCancellation) {
    RunningConfigT config;
    CancelSurveyProcessing(config);  // no context yet: nothing to cancel
    EXPECT_FALSE(SurveyCanceled(config));
    CreateSurveyContext(config);
    EXPECT_FALSE(SurveyCanceled(config));
    CreateSurveyContext(config);  // the live one stays
    CancelSurveyProcessing(config);
    CancelSurveyProcessing(config);
    EXPECT_TRUE(SurveyCanceled(config));
    CreateSurveyContext(config);  // a fresh one after the cancellation
    EXPECT_FALSE(SurveyCanceled(config));
}

TEST_F(SurveyHost, LaunchItemsChangeByContentAndKeepTheirLastList) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root reads the background-task dump";
    addLaunchItem("com.example.a", "program a");
    SurveyStatsT stats = Survey(config, false);
    EXPECT_TRUE(stats.LaunchItemChange);
    EXPECT_EQ(stats.LaunchItemCount, 1);
    EXPECT_FALSE(stats.LaunchItemError);

    EXPECT_FALSE(Survey(config, false).LaunchItemChange);

    addLaunchItem("com.example.b", "program b");
    stats = Survey(config, false);
    EXPECT_TRUE(stats.LaunchItemChange);
    EXPECT_EQ(stats.LaunchItemCount, 2);

    env.root.writeFile("/usr/local/bin/com.example.b", "program b, replaced");
    EXPECT_TRUE(Survey(config, false).LaunchItemChange);

    // A failed dump keeps the last list.
    hooks["sfltool dumpbtm"] = [this] { btmDump = "garbage line\n"; };
    EXPECT_FALSE(Survey(config, false).LaunchItemChange);
    ASSERT_TRUE(config.Autoruns.LaunchItems);
    EXPECT_EQ(config.Autoruns.LaunchItems->size(), 2u);
}

TEST_F(SurveyHost, FirewallFailuresNotImplementedAndFaults) {
    SurveyStatsT stats = Survey(config, false);
    ASSERT_TRUE(stats.FirewallStats);
    EXPECT_TRUE(stats.FirewallStats->FirewallChange);  // the first record
    EXPECT_FALSE(stats.FirewallStats->FirewallError);
    EXPECT_FALSE(Survey(config, false).FirewallStats->FirewallChange);

    firewallReading.Enabled = true;
    firewallReading.Errors = {gostd::Error("driver unreachable"), gostd::Error("no rules")};
    stats = Survey(config, false);
    EXPECT_TRUE(stats.FirewallStats->FirewallChange);
    EXPECT_TRUE(stats.FirewallStats->FirewallError);
    EXPECT_THAT(stats.Errors, Contains("driver unreachable\nno rules"));
    ASSERT_TRUE(config.Autoruns.Firewall);
    EXPECT_TRUE(config.Autoruns.Firewall->Enabled);

    // Not implemented: the step ends silently, the kept record stays.
    firewallReading = agent::Firewall{};
    firewallReading.Errors = {gostd::Error("other"), ErrFirewallNotImplemented()};
    stats = Survey(config, false);
    ASSERT_TRUE(stats.FirewallStats);
    EXPECT_FALSE(stats.FirewallStats->FirewallChange);
    EXPECT_FALSE(stats.FirewallStats->FirewallError);
    EXPECT_THAT(stats.Errors, Not(Contains(HasSubstr("other"))));
    EXPECT_TRUE(config.Autoruns.Firewall->Enabled);

    firewallThrows = true;
    stats = Survey(config, false);
    EXPECT_TRUE(stats.FirewallStats->FirewallError);
    EXPECT_THAT(stats.Errors, Contains(HasSubstr("boom: ")));
    // The rest of the run went on.
    EXPECT_TRUE(stats.SystemExtensionStats);
    EXPECT_EQ(stats.AgentFilesCount, 5);
}

TEST_F(SurveyHost, ExtensionStatusComparesOnlyWhatMatters) {
    EXPECT_TRUE(Survey(config, false).SystemExtensionStats->SystemExtensionStatusChange);

    extensionStatus->Status.BundleId = "com.tarvelon.sysext";
    extensionStatus->Status.ErrorMessage = "transient";
    extensionStatus->Status.TamperProtectionEnabled = true;
    EXPECT_FALSE(Survey(config, false).SystemExtensionStats->SystemExtensionStatusChange);

    struct Case {
        const char* name;
        std::function<void(sysex::SysextStatus&)> change;
    };
    const std::vector<Case> cases = {
        {"state", [](sysex::SysextStatus& s) { s.ExtensionStatus = "needs_user_approval"; }},
        {"version", [](sysex::SysextStatus& s) { s.Version = "1.2.4"; }},
        {"preauthorisation", [](sysex::SysextStatus& s) { s.NetworkFilterPreauthorizationStatus = "denied"; }},
        {"full disk access", [](sysex::SysextStatus& s) { s.FullDiskAccessEnabled = !s.FullDiskAccessEnabled; }},
        {"EDR", [](sysex::SysextStatus& s) { s.EdrEnabled = !s.EdrEnabled; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(extensionStatus->Status);
        EXPECT_TRUE(Survey(config, false).SystemExtensionStats->SystemExtensionStatusChange);
        EXPECT_FALSE(Survey(config, false).SystemExtensionStats->SystemExtensionStatusChange);
    }

    const sysex::SysextStatus kept = *config.Autoruns.SysextStatus;
    extensionStatus = gostd::Unexpected(gostd::Error("statusChecker not initialized"));
    const SurveyStatsT stats = Survey(config, false);
    EXPECT_FALSE(stats.SystemExtensionStats->SystemExtensionStatusChange);
    EXPECT_EQ(stats.SystemExtensionStats->SystemExtensionStatusError, "statusChecker not initialized");
    EXPECT_TRUE(config.Autoruns.SysextStatus->Equals(&kept));
}

TEST_F(SurveyHost, DefenderReadinessAndItsExtendedStatus) {
    SurveyStatsT stats = Survey(config, false);
    EXPECT_TRUE(stats.MdeReadinessStats->MdeReadinessStatusChange);  // none kept yet
    EXPECT_EQ(stats.MdeReadinessStats->MdeReadinessStatusError, "");
    EXPECT_FALSE(Survey(config, false).MdeReadinessStats->MdeReadinessStatusChange);
    ASSERT_TRUE(SurveyAndSend(config, true));
    EXPECT_FALSE(lastDocument().contains("mde_status"));
    EXPECT_EQ(lastDocument()["mde_readiness_status"]["installed"], false);

    installDefender(R"({"healthy":true,"licensed":true,"fullDiskAccessEnabled":true,"appVersion":"101.1"})");
    env.root.writeFile("/Library/Application Support/Microsoft/Defender/wdavcfg",
                       R"({"cloudService":{"enabled":true}})");
    defender["health --details antivirus --output json"] = std::string(R"({"lastOnDemandScanThreatCount":"0"})");
    defender["threat policy list --output json"] = std::string("null");
    defender["exclusion list --output json"] = std::string(R"({"exclusions":[]})");
    stats = Survey(config, false);
    EXPECT_TRUE(stats.MdeReadinessStats->MdeReadinessStatusChange);
    ASSERT_TRUE(config.Autoruns.MdeReadinessStatus);
    EXPECT_TRUE(config.Autoruns.MdeReadinessStatus->Installed);
    ASSERT_TRUE(config.Autoruns.MdeHealth);
    EXPECT_EQ(config.Autoruns.MdeHealth->AppVersion, "101.1");

    ASSERT_TRUE(SurveyAndSend(config, true));
    const json::Value document = lastDocument();
    ASSERT_TRUE(document.contains("mde_status"));
    EXPECT_EQ(document["mde_status"]["health"]["appVersion"], "101.1");
    EXPECT_EQ(document["mde_status"]["config"]["cloudService"]["enabled"], true);
    EXPECT_EQ(document["mde_status"]["threat_policies"], nullptr);
    EXPECT_EQ(document["mde_status"]["exclusions"]["exclusions"], json::Value::array());

    // The first failing query leaves the key out and is listed.
    defender.erase("exclusion list --output json");
    ASSERT_TRUE(SurveyAndSend(config, true));
    EXPECT_FALSE(lastDocument().contains("mde_status"));
    EXPECT_THAT(lastDocument()["survey_timestats"]["errors"],
                Contains(json::Value("unexpected Defender query exclusion list --output json")));

    // A failed reading is recorded and the kept readiness stays.
    defender["health --output json"] = gostd::Unexpected(gostd::Error("unable to execute client: exit status 3"));
    stats = Survey(config, false);
    EXPECT_FALSE(stats.MdeReadinessStats->MdeReadinessStatusChange);
    EXPECT_EQ(stats.MdeReadinessStats->MdeReadinessStatusError, "unable to execute client: exit status 3");
    EXPECT_TRUE(config.Autoruns.MdeReadinessStatus->Installed);
}

TEST_F(SurveyHost, AgentFilesAreHashedSortedAndComparedWhole) {
    SurveyStatsT stats = Survey(config, false);
    EXPECT_TRUE(stats.AgentFilesChange);
    EXPECT_EQ(stats.AgentFilesCount, 5);
    EXPECT_FALSE(stats.AgentFilesError);
    ASSERT_TRUE(config.AgentFiles);
    std::vector<std::string> paths;
    for (const auto& file : *config.AgentFiles) paths.push_back(basename(file.File));
    EXPECT_THAT(paths, ElementsAre("Tarvelon", "TarvelonAgent", "TarvelonMacUpdate", "TarvelonUpdater", "Uninstall"));
    // SHA-256 of "Tarvelon".
    EXPECT_EQ(config.AgentFiles->front().File, config.BinDir + "/Tarvelon");
    EXPECT_EQ(config.AgentFiles->front().SHA256.size(), 64u);
    EXPECT_FALSE(Survey(config, false).AgentFilesChange);

    env.root.writeFile(std::string(kBinFolder) + "/TarvelonUpdater", "a new updater");
    EXPECT_TRUE(Survey(config, false).AgentFilesChange);

    ASSERT_EQ(::unlink((config.BinDir + "/Uninstall").c_str()), 0);
    stats = Survey(config, false);
    EXPECT_TRUE(stats.AgentFilesChange);
    EXPECT_TRUE(stats.AgentFilesError);
    EXPECT_EQ(stats.AgentFilesCount, 5);
    EXPECT_EQ(config.AgentFiles->back().SHA256, "");
    EXPECT_THAT(config.AgentFiles->back().Error, HasSubstr("no such file or directory"));
    EXPECT_THAT(stats.Errors, Contains(config.AgentFiles->back().Error));
}

TEST_F(SurveyHost, LogSizesWithTheirMissingAndFailedForms) {
    env.root.makeDirectory(std::string(kAgentFolder) + "/folder.log");
    env.root.writeFile(std::string(kAgentFolder) + "/plain", "x");
    struct Case {
        const char* name;
        std::string file;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"present", "TarvelonAgent.log", 10},
        {"missing", "TarvelonUpdater.log", -1},
        {"not a folder on the way", "plain/x.log", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getLogFileSize(config.RootDir, c.file), c.expected);
    }

    ASSERT_TRUE(SurveyAndSend(config, false));
    const json::Value stats = lastDocument()["survey_timestats"];
    EXPECT_EQ(stats["agent_log_file_size"], 10);
    EXPECT_EQ(stats["updater_log_file_size"], -1);
    EXPECT_EQ(stats["service_agent_log_file_size"], 5);
    EXPECT_EQ(stats["service_updater_log_file_size"], -1);
    // The daemon's log counts 0 when missing, and its failure is listed.
    EXPECT_EQ(stats["service_daemon_log_file_size"], 0);
    EXPECT_THAT(stats["errors"], Contains(json::Value("unable to stat " + env.root(kAgentFolder) +
                                                      "/com.tarvelon.daemon.log: no such file or directory")));
    // Resource statistics always fail here, with three causes.
    EXPECT_THAT(stats["errors"],
                Contains(json::Value("GetResourceStats() failed: not implemented; not implemented; not implemented")));

    env.root.writeFile(std::string(kAgentFolder) + "/com.tarvelon.daemon.log", "123");
    ASSERT_TRUE(SurveyAndSend(config, true));
    EXPECT_EQ(lastDocument()["survey_timestats"]["service_daemon_log_file_size"], 3);
}

TEST_F(SurveyHost, TheDocumentKeepsItsKeyOrderNullsAndEmpties) {
    ASSERT_TRUE(SurveyAndSend(config, false));
    const json::Value document = lastDocument();

    std::vector<std::string> keys;
    for (const auto& entry : document.items()) keys.push_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_config",
                                              "osinfo",
                                              "identity",
                                              "agent_files",
                                              "survey_timestats",
                                              "user_environments",
                                              "monitored_directories",
                                              "bios",
                                              "computer_system_product",
                                              "firewall",
                                              "launch_items",
                                              "mdm_enrollment_status",
                                              "mdm_configuration_profiles",
                                              "profiles",
                                              "installed_applications",
                                              "installed_system_extensions",
                                              "agent_status",
                                              "_system_extension_status",
                                              "system_security_status",
                                              "mde_readiness_status",
                                              "mdm_overrides",
                                              "macos_hostname_info",
                                              "last_console_user",
                                              "last_console_login"}));

    // SHA-256 of "account-key"; the key itself and the API key never appear.
    EXPECT_EQ(document["agent_config"]["account_key_sha256"],
              "ad8543cd8a7c0b6ea42086d092e542120d29594ff95e9ce7908d540fe24f95ae");
    EXPECT_EQ(lastDocument().dump().find("account-key\""), std::string::npos);
    EXPECT_EQ(document["agent_config"]["survey_version"], 1);
    EXPECT_EQ(document["agent_config"]["type"], "full");

    EXPECT_EQ(document["user_environments"], json::Value::object());
    EXPECT_EQ(document["monitored_directories"], nullptr);
    EXPECT_EQ(document["identity"]["hostname"], "mac-mini");  // established with the first host record
    EXPECT_EQ(document["launch_items"], nullptr);             // no dump held an item yet
    EXPECT_EQ(document["mdm_overrides"], nullptr);
    EXPECT_EQ(document["macos_hostname_info"], nullptr);
    EXPECT_EQ(document["installed_applications"], json::Value::array());
    EXPECT_EQ(document["bios"], json::Value::parse(R"({"manufacturer":"Apple Inc.","serial_number":"C02TEST"})"));
    EXPECT_EQ(document["computer_system_product"]["name"], "Macmini9,1");
    EXPECT_EQ(document["last_console_user"], "admin");
    EXPECT_EQ(document["last_console_login"], "Tue Dec 17 09:12");
    EXPECT_EQ(document["osinfo"]["uptime_minutes"], 120);
    EXPECT_EQ(document["osinfo"]["hostname"], "mac-mini");
    EXPECT_EQ(document["_system_extension_status"]["ext_version"], "1.2.3");
    EXPECT_EQ(document["system_security_status"]["sip_status"], true);

    MonitoredFileT watched;
    watched.ID = 3;
    watched.Path = "/etc/hosts";
    config.Autoruns.MonitoredFiles = {watched};
    ASSERT_TRUE(SurveyAndSend(config, true));
    EXPECT_EQ(lastDocument()["monitored_files"],
              json::Value::parse(R"([{"id":3,"path":"/etc/hosts","found":false,"encryption_status":0}])"));

    const json::Value stats = document["survey_timestats"];
    std::vector<std::string> statKeys;
    for (const auto& entry : stats.items()) statKeys.push_back(entry.key());
    EXPECT_EQ(statKeys, (std::vector<std::string>{"errors",
                                                  "osinfo_change",
                                                  "osinfo_error",
                                                  "num_errors_logged",
                                                  "num_errors_tracked",
                                                  "num_errors_sent",
                                                  "survey_count_overall",
                                                  "survey_count_posted",
                                                  "survey_duration",
                                                  "survey_forced",
                                                  "survey_initial",
                                                  "survey_last_error",
                                                  "survey_last_posted",
                                                  "survey_processing_accelerated",
                                                  "survey_time",
                                                  "monitored_files_change",
                                                  "monitored_files_count",
                                                  "monitored_files_error",
                                                  "monitored_directories_change",
                                                  "monitored_directories_count",
                                                  "monitored_directories_error",
                                                  "agent_files_change",
                                                  "agent_files_count",
                                                  "agent_files_error",
                                                  "agent_log_file_size",
                                                  "updater_log_file_size",
                                                  "firewall_change",
                                                  "firewall_error",
                                                  "_system_extension_status_change",
                                                  "_system_extension_status_error",
                                                  "mde_readiness_status_change",
                                                  "mde_readiness_status_error",
                                                  "launch_items_change",
                                                  "launch_items_count",
                                                  "launch_items_error",
                                                  "service_agent_log_file_size",
                                                  "service_updater_log_file_size",
                                                  "mdm_profiles_count",
                                                  "service_daemon_log_file_size"}));
    EXPECT_THAT(stats["errors"], Contains(::testing::Truly([](const json::Value& e) {
                    return e.get<std::string>().rfind("Unable to get macOS hostname info: ", 0) == 0;
                })));
}

TEST(SurveyStatsCoding, GroupsAppearOnlyWhenPresentAndReadBack) {
    SurveyStatsT stats;
    auto bare = json::Marshal(stats);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->find("firewall_change"), std::string::npos);
    EXPECT_EQ(bare->find("\"errors\""), std::string::npos);
    EXPECT_EQ(bare->find("\"metrics\""), std::string::npos);

    stats.FirewallStats = firewallStats{true, false};
    stats.MdeReadinessStats = mdeReadinessStats{false, "no client"};
    stats.Errors = {"a"};
    stats.Metrics = {{"z", 1}, {"a", 2}};
    auto full = json::Marshal(stats);
    ASSERT_TRUE(full);
    // The groups follow the own fields (the metrics last) and come before the platform's fields.
    EXPECT_NE(full->find(R"("updater_log_file_size":0,"metrics":{"a":2,"z":1},"firewall_change":true,)"
                         R"("firewall_error":false,"mde_readiness_status_change":false,)"
                         R"("mde_readiness_status_error":"no client","launch_items_change":false)"),
              std::string::npos)
        << *full;

    SurveyStatsT read;
    ASSERT_TRUE(json::Unmarshal(*full, read));
    ASSERT_TRUE(read.FirewallStats);
    EXPECT_TRUE(read.FirewallStats->FirewallChange);
    EXPECT_FALSE(read.SystemExtensionStats);
    ASSERT_TRUE(read.MdeReadinessStats);
    EXPECT_EQ(read.MdeReadinessStats->MdeReadinessStatusError, "no client");
    EXPECT_EQ(read.Metrics, stats.Metrics);
}

TEST(SurveyTimestamp, LocalTimeWithTheZoneAbbreviation) {
    ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
    ::tzset();
    const std::string text = GetSurveyFormattedTimestamp();
    EXPECT_THAT(text, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC"));
}

}  // namespace
}  // namespace tarvelon::agent
