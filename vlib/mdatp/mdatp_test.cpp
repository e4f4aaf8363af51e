#include "vlib/mdatp/mdatp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/security/code_signing.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::mdatp {
namespace {

using namespace std::chrono_literals;
namespace security = platform::security;

// Defender's "health" output, keys in the record's order, so encoding gives back the same text.
constexpr std::string_view kHealthOutput =
    R"({"appVersion":"101.24092.0004","automaticDefinitionUpdateEnabled":{"displayValue":true,"isManaged":false,)"
    R"("value":true},"cloudAutomaticSampleSubmissionConsent":{"displayValue":true,"isManaged":true,"value":"safe"},)"
    R"("cloudDiagnosticEnabled":{"displayValue":false,"isManaged":false,"value":false},"cloudEnabled":{)"
    R"("displayValue":true,"isManaged":true,"value":true},"conflictingApplications":[{"key":412,"value":)"
    R"("com.example.antivirus"}],"dataLossPreventionStatus":"disabled","definitionsStatus":{"$type":"upToDate"},)"
    R"("definitionsUpdated":"Nov 20, 2024 at 10:01:02 AM","definitionsUpdatedMinutesAgo":42,"definitionsVersion":)"
    R"("1.421.136.0","deviceControlEnforcementLevel":"audit","edrConfigurationVersion":"20.199999.main.2024.11.06",)"
    R"("edrDeviceTags":{"displayValue":true,"isManaged":true,"value":[{"key":"GROUP","value":"lab"}]},)"
    R"("edrEarlyPreviewEnabled":{"displayValue":false,"isManaged":false,"value":"disabled"},"edrGroupIds":{)"
    R"("displayValue":false,"isManaged":false,"value":""},"edrMachineId":"4f1c2a9e0d","engineLoadStatus":)"
    R"("Engine load succeeded","engineVersion":"1.1.24090.3001","fullDiskAccessEnabled":true,"functionalityMode":{)"
    R"("displayValue":true,"isManaged":false,"value":"real_time_protection"},"healthIssues":[],"healthy":true,)"
    R"("licensed":true,"logLevel":"info","machineGuid":"0F3E-77","managedBy":{"displayValue":true,"isManaged":true,)"
    R"("value":"MDE"},"networkEventsSubsystem":"network_filter_extension","networkProtectionEnforcementLevel":{)"
    R"("displayValue":true,"isManaged":true,"value":"block"},"networkProtectionStatus":"started","orgId":)"
    R"("9a8b7c6d","passiveModeEnabled":{"displayValue":false,"isManaged":false,"value":false},"productExpiration":)"
    R"("Dec 1, 2025 at 12:00:00 AM","proxy":{"displayValue":false,"isManaged":false,"value":""},)"
    R"("realTimeProtectionAvailable":true,"realTimeProtectionEnabled":{"displayValue":true,"isManaged":true,)"
    R"("value":true},"realTimeProtectionSubsystem":"endpoint_security_extension","releaseRing":"Production",)"
    R"("tamperProtection":{"displayValue":true,"isManaged":true,"value":"block"},"telemetryClient":{)"
    R"("displayValue":false,"isManaged":false,"value":""},"troubleshootingMode":false})";

template <class T>
T decoded(std::string_view text) {
    T value{};
    auto result = json::Unmarshal(text, value);
    EXPECT_TRUE(result) << result.error();
    return value;
}

template <class T>
std::string encoded(const T& value) {
    auto text = json::Marshal(value);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

TEST(MdatpRecords, DecodeDefenderOutputAndEncodeItWithTheSameKeys) {
    const auto health = decoded<HealthStatus>(kHealthOutput);
    EXPECT_EQ(health.OrganizationId, "9a8b7c6d");
    EXPECT_EQ(health.DefinitionsStatus.Value, "upToDate");
    EXPECT_EQ(health.DefinitionsUpdatedMinutesAgo, 42);
    ASSERT_TRUE(health.ConflictingApplications);
    EXPECT_EQ(*health.ConflictingApplications,
              (std::vector<KeyValuePair<std::int64_t, std::string>>{{412, "com.example.antivirus"}}));
    ASSERT_TRUE(health.EdrDeviceTags.Value);
    EXPECT_EQ(health.EdrDeviceTags.Value->at(0).Value, "lab");
    EXPECT_TRUE(health.EdrDeviceTags.IsManaged);
    EXPECT_EQ(health.CloudAutomaticSampleSubmissionConsent.Value, "safe");
    EXPECT_EQ(health.HealthIssues, std::vector<std::string>{});
    EXPECT_EQ(encoded(health), kHealthOutput);

    const std::string documents[] = {
        R"({"lastOnDemandScanStartTime":"1732096862","lastOnDemandScanEndTime":"1732096900",)"
        R"("lastOnDemandScanType":"quick","lastOnDemandScanFilesScanned":"15234","lastOnDemandScanThreatCount":"0"})",
        R"({"exclusions":[{"$type":"excludedPath","scopes":["global"],"is_directory":true,"path":"/opt/build",)"
        R"("extension":"","name":""},{"$type":"excludedFileExtension","scopes":null,"is_directory":false,"path":"",)"
        R"("extension":".log","name":""}]})",
        R"({"endpointSecurityExtensionInstalled":true,"endpointSecurityExtensionReady":false,)"
        R"("networkExtensionEnabled":true,"networkExtensionInstalled":true})",
        R"({"installed":true,"licensed":false,"full_disk_access_enabled":true,)"
        R"("endpoint_security_extension_installed":false,"network_extension_installed":true})",
    };
    EXPECT_EQ(encoded(decoded<AntivirusHealthStatus>(documents[0])), documents[0]);
    const auto exclusions = decoded<ExclusionListOutput>(documents[1]);
    ASSERT_TRUE(exclusions.Exclusions);
    ASSERT_EQ(exclusions.Exclusions->size(), 2u);
    EXPECT_EQ(exclusions.Exclusions->at(0).Type, "excludedPath");
    EXPECT_TRUE(exclusions.Exclusions->at(0).IsDirectory);
    EXPECT_EQ(exclusions.Exclusions->at(1).Scopes, std::nullopt);
    EXPECT_EQ(encoded(exclusions), documents[1]);
    EXPECT_EQ(encoded(decoded<SystemExtensionHealthStatus>(documents[2])), documents[2]);
    EXPECT_EQ(encoded(decoded<ReadinessStatus>(documents[3])), documents[3]);

    const std::string policies = R"([{"key":"cloud_block_level","value":"high"},{"key":"pua","value":"audit"}])";
    const auto threatPolicies = decoded<ThreatPolicyList>(policies);
    ASSERT_TRUE(threatPolicies);
    EXPECT_EQ(threatPolicies->at(1).Key, "pua");
    EXPECT_EQ(encoded(threatPolicies), policies);
}

TEST(MdatpRecords, AbsentNullAndEmptyListsStayApart) {
    const auto absent = decoded<HealthStatus>(R"({"appVersion":"1"})");
    const auto null = decoded<HealthStatus>(R"({"appVersion":"1","healthIssues":null,"edrDeviceTags":{"value":null}})");
    const auto empty = decoded<HealthStatus>(R"({"appVersion":"1","healthIssues":[],"edrDeviceTags":{"value":[]}})");
    EXPECT_EQ(absent.HealthIssues, std::nullopt);
    EXPECT_EQ(absent.EdrDeviceTags.Value, std::nullopt);
    EXPECT_TRUE(absent.Equals(null));
    EXPECT_FALSE(absent.Equals(empty));
    auto emptyTags = absent;
    emptyTags.EdrDeviceTags.Value.emplace();
    EXPECT_FALSE(absent.Equals(emptyTags));

    const auto absentText = encoded(absent);
    const auto emptyText = encoded(empty);
    EXPECT_NE(absentText.find(R"("healthIssues":null)"), std::string::npos);
    EXPECT_NE(absentText.find(R"("edrDeviceTags":{"displayValue":false,"isManaged":false,"value":null})"),
              std::string::npos);
    EXPECT_NE(absentText.find(R"("conflictingApplications":null)"), std::string::npos);
    EXPECT_NE(emptyText.find(R"("healthIssues":[])"), std::string::npos);
    EXPECT_NE(emptyText.find(R"("value":[]})"), std::string::npos);

    EXPECT_EQ(encoded(decoded<ExclusionListOutput>("{}")), R"({"exclusions":null})");
    EXPECT_EQ(encoded(decoded<ExclusionListOutput>(R"({"exclusions":[]})")), R"({"exclusions":[]})");
}

TEST(MdatpRecords, EqualsComparesEveryField) {
    const auto health = decoded<HealthStatus>(kHealthOutput);
    auto other = health;
    EXPECT_TRUE(health.Equals(other));
    other.TelemetryClient.IsManaged = true;
    EXPECT_FALSE(health.Equals(other));
    other = health;
    other.ConflictingApplications->at(0).Key = 413;
    EXPECT_FALSE(health.Equals(other));

    const SystemExtensionHealthStatus extensions{true, true, false, true};
    EXPECT_TRUE(extensions.Equals({true, true, false, true}));
    EXPECT_FALSE(extensions.Equals({true, true, true, true}));

    const ReadinessStatus ready{true, true, true, true, true};
    struct Case {
        std::optional<ReadinessStatus> a, b;
        bool equal;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, ReadinessStatus{}, false},
        {ready, std::nullopt, false},
        {ready, ready, true},
        {ready, ReadinessStatus{true, false, true, true, true}, false},
        {ready, ReadinessStatus{true, true, true, true, false}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Equals(c.a, c.b), c.equal) << encoded(c.a) << " " << encoded(c.b);
        EXPECT_EQ(Equals(c.b, c.a), c.equal) << encoded(c.a) << " " << encoded(c.b);
    }
}

TEST(MdatpRequirement, NamesTheClientDeveloperIDAndMicrosoftsTeam) {
    EXPECT_EQ(ClientRequirement(),
              "identifier \"com.microsoft.wdav.daemonclient\" and anchor apple generic and certificate "
              "1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists "
              "and certificate leaf[subject.OU] = \"UBF8T346G9\"");
    const auto compiled = security::CodeRequirement::create(ClientRequirement());
    EXPECT_EQ(compiled.status, security::errSecSuccess) << compiled.errorDetail;
}

// Defender's client as a file under a temporary root; the runner is fake.
class DefenderQueries : public ::testing::Test {
protected:
    void installClient() {
        ASSERT_EQ(ClientPath(), root("/Applications/Microsoft Defender.app/Contents/Resources/Tools/wdavdaemonclient"));
        root.writeFile("/Applications/Microsoft Defender.app/Contents/Resources/Tools/wdavdaemonclient", "");
    }

    // codesign succeeds; the client answers each argument line from `answers`.
    void answer(std::map<std::string, gostd::Result<std::string>> answers) {
        runner.setHandler(
            [answers = std::move(answers)](const command::Command& command) -> gostd::Result<std::string> {
                if (command.program == "codesign") return std::string();
                std::string line;
                for (const auto& arg : command.args) line += (line.empty() ? "" : " ") + arg;
                const auto it = answers.find(line);
                if (it == answers.end()) return gostd::Unexpected(gostd::Error("unexpected " + line));
                return it->second;
            });
    }

    std::vector<std::string> programs() const {
        std::vector<std::string> out;
        for (const auto& call : runner.calls()) out.push_back(call.command.program);
        return out;
    }

    testing::TempRoot root;
    command::FakeRunner runner;
};

TEST_F(DefenderQueries, DefenderAbsentIsNotAnErrorForHealthAndReadiness) {
    ReadinessStatus readiness{true, true, true, true, true};
    HealthStatus health;
    health.AppVersion = "kept";
    ASSERT_TRUE(GetReadinessAndHealth(readiness, health, runner));
    EXPECT_EQ(readiness, ReadinessStatus{});
    ASSERT_TRUE(GetHealth(health, runner));
    EXPECT_EQ(health.AppVersion, "kept");

    auto output = CommandOutput({"version"}, runner);
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().is(ErrMdatpNotFound()));
    EXPECT_EQ(output.error().text(), "mdatp not found");
    AntivirusHealthStatus antivirus;
    auto query = execAndUnmarshalJSON({"health", "--details", "antivirus"}, antivirus, runner);
    ASSERT_FALSE(query);
    EXPECT_TRUE(query.error().is(ErrMdatpNotFound()));
    EXPECT_TRUE(runner.calls().empty());

    // A client that vanishes between the check and the run counts as absent too.
    installClient();
    answer({{"health --output json",
             gostd::Unexpected(gostd::Error("unable to execute x: fork/exec x: no such file or directory"))}});
    readiness = ReadinessStatus{true, true, true, true, true};
    ASSERT_TRUE(GetReadinessAndHealth(readiness, health, runner));
    EXPECT_EQ(readiness, ReadinessStatus{});
}

TEST_F(DefenderQueries, ChecksTheSignatureBeforeEveryRunAndPassesArgumentsUnchanged) {
    installClient();
    answer({{"threat policy list", std::string("listed")}});
    const auto before = context::Clock::now();
    auto output = CommandOutput({"threat", "policy", "list"}, runner);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, "listed");

    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command.program, "codesign");
    EXPECT_EQ(calls[0].command.args,
              (std::vector<std::string>{"--verify", "-R", "=" + ClientRequirement(), ClientPath()}));
    EXPECT_EQ(calls[1].command.program, ClientPath());
    EXPECT_EQ(calls[1].command.args, (std::vector<std::string>{"threat", "policy", "list"}));
    for (const auto& call : calls) {
        ASSERT_TRUE(call.deadline);
        EXPECT_GE(*call.deadline, before + 1h);
        EXPECT_LE(*call.deadline, context::Clock::now() + 1h);
    }
}

TEST_F(DefenderQueries, AFailedSignatureCheckFailsEveryQueryWithoutRunningTheClient) {
    installClient();
    const gostd::Error failure(
        "unable to execute /usr/bin/codesign --verify: exit status 3: test-requirement: code "
        "failed to satisfy specified code requirement(s)");
    runner.setHandler([&](const command::Command& command) -> gostd::Result<std::string> {
        if (command.program == "codesign") return gostd::Unexpected(failure);
        return std::string("{}");
    });

    HealthStatus health;
    ReadinessStatus readiness;
    AntivirusHealthStatus antivirus;
    ThreatPolicyList policies;
    ExclusionListOutput exclusions;
    const Result<void> results[] = {
        GetHealth(health, runner),
        GetReadinessAndHealth(readiness, health, runner),
        execAndUnmarshalJSON({"health", "--details", "antivirus"}, antivirus, runner),
        execAndUnmarshalJSON({"threat", "policy", "list"}, policies, runner),
        execAndUnmarshalJSON({"exclusion", "list"}, exclusions, runner),
    };
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(failure));
    }
    auto output = CommandOutput({"scan", "quick"}, runner);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(), failure.text());
    EXPECT_EQ(programs(), std::vector<std::string>(6, "codesign"));
}

TEST_F(DefenderQueries, OutputThatIsNotJSONIsAParseErrorAndChangesNothing) {
    installClient();
    answer({{"health --output json", std::string("Defender is starting")}});
    HealthStatus health;
    health.AppVersion = "kept";
    auto result = GetHealth(health, runner);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "unable to parse health --output json: invalid character 'D' looking for beginning of value");
    EXPECT_EQ(health.AppVersion, "kept");

    ReadinessStatus readiness;
    result = GetReadinessAndHealth(readiness, health, runner);
    ASSERT_FALSE(result);
    EXPECT_EQ(readiness, ReadinessStatus{});
}

TEST_F(DefenderQueries, ReadinessNeedsExtensionsInstalledAndReadyOrEnabled) {
    installClient();
    struct Case {
        std::string extensions;
        bool endpointSecurity, network;
    };
    const Case cases[] = {
        {R"({"endpointSecurityExtensionInstalled":true,"endpointSecurityExtensionReady":true,)"
         R"("networkExtensionEnabled":true,"networkExtensionInstalled":true})",
         true, true},
        {R"({"endpointSecurityExtensionInstalled":true,"endpointSecurityExtensionReady":false,)"
         R"("networkExtensionEnabled":true,"networkExtensionInstalled":true})",
         false, true},
        {R"({"endpointSecurityExtensionInstalled":true,"endpointSecurityExtensionReady":true,)"
         R"("networkExtensionEnabled":false,"networkExtensionInstalled":true})",
         true, false},
        {R"({"endpointSecurityExtensionReady":true,"networkExtensionEnabled":true})", false, false},
    };
    for (const auto& c : cases) {
        answer({{"health --output json", std::string(kHealthOutput)},
                {"health --details system_extensions --output json", c.extensions}});
        ReadinessStatus readiness;
        HealthStatus health;
        ASSERT_TRUE(GetReadinessAndHealth(readiness, health, runner)) << c.extensions;
        EXPECT_EQ(readiness, (ReadinessStatus{true, true, true, c.endpointSecurity, c.network})) << c.extensions;
        EXPECT_EQ(health.OrganizationId, "9a8b7c6d");
    }

    // A failed extensions query is returned; what the health report gave stays set.
    answer({{"health --output json", std::string(R"({"licensed":false,"fullDiskAccessEnabled":true})")},
            {"health --details system_extensions --output json", gostd::Unexpected(gostd::Error("exit status 1"))}});
    ReadinessStatus readiness;
    HealthStatus health;
    auto result = GetReadinessAndHealth(readiness, health, runner);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "exit status 1");
    EXPECT_EQ(readiness, (ReadinessStatus{true, false, true, false, false}));
}

TEST_F(DefenderQueries, ConfigIsReadFromItsFileUpTo8MiB) {
    Config config;
    auto missing = GetConfig(config);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(gostd::ErrorKind::notExist));
    EXPECT_EQ(missing.error().text().rfind("unable to open " + ConfigPath(), 0), 0u) << missing.error();

    root.writeFile("/Library/Application Support/Microsoft/Defender/wdavcfg",
                   R"({"antivirusEngine":{"enforcementLevel":"real_time","exclusions":[1,2]},"edr":{"tags":[]},)"
                   R"("passiveMode":false})");
    ASSERT_TRUE(GetConfig(config));
    EXPECT_EQ(config.at("antivirusEngine").at("enforcementLevel"), "real_time");
    EXPECT_EQ(encoded(config), R"({"antivirusEngine":{"enforcementLevel":"real_time","exclusions":[1,2]},)"
                               R"("edr":{"tags":[]},"passiveMode":false})");

    // A file beyond 8 MiB is cut there, so its JSON ends early; the failure quotes 4,096 bytes.
    std::string large = R"({"padding":")" + std::string(8 * 1024 * 1024, 'a') + R"("})";
    root.writeFile("/Library/Application Support/Microsoft/Defender/wdavcfg", large);
    Config kept = config;
    auto cut = GetConfig(config);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(),
              "unable to parse " + ConfigPath() + ": unexpected end of JSON input: " + large.substr(0, 4096) + "...");
    EXPECT_EQ(config, kept);
    EXPECT_TRUE(runner.calls().empty());
}

// Both stand-ins through the real runner: `codesign` at <root>/usr/bin/codesign (first in PATH) and
// Defender's client copied to its place with its fixture and signing-database entry.
class DefenderStandIns : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDirectory("/usr/bin");
        ASSERT_EQ(::symlink(CODESIGN_STANDIN, root("/usr/bin/codesign").c_str()), 0);
        ::setenv("PATH", (root("/usr/bin") + ":/usr/bin:/bin").c_str(), 1);
        root.makeDirectory("/Applications/Microsoft Defender.app/Contents/Resources/Tools");
        std::filesystem::copy_file(MDATP_TEST_CLIENT, ClientPath());
        ASSERT_EQ(::chmod(ClientPath().c_str(), 0755), 0);
        const auto fixture = json::Value{
            {"health --output json", {{"output", std::string(kHealthOutput)}, {"status", 0}}},
            {"health --details system_extensions --output json",
             {{"output", R"({"endpointSecurityExtensionInstalled":true,"endpointSecurityExtensionReady":false,)"
                         R"("networkExtensionEnabled":true,"networkExtensionInstalled":true})"},
              {"status", 0}}},
            {"scan --path /tmp/a b", {{"output", "Scan started\n"}, {"status", 0}}},
            {"threat list", {{"output", "not licensed"}, {"status", 5}}},
        };
        std::ofstream(ClientPath() + ".fixture.json") << fixture.dump();
    }

    void sign(const std::string& team) {
        security::SigningInformation signature;
        signature.identifier = "com.microsoft.wdav.daemonclient";
        signature.teamIdentifier = team;
        signature.anchor = security::SigningInformation::Anchor::appleGeneric;
        signature.leafSubject = {{"OU", team}};
        signature.authorities = {"Developer ID Application: Microsoft Corporation (" + team + ")",
                                 "Developer ID Certification Authority", "Apple Root CA"};
        signature.certificateFields = {{"1.2.840.113635.100.6.1.13"}, {"1.2.840.113635.100.6.2.6"}};
        security::SigningDatabase::write({{ClientPath(), signature}});
    }

    std::string clientCalls() const {
        std::ifstream in(ClientPath() + ".calls");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::TempRoot root;
};

TEST_F(DefenderStandIns, RunsASignedClientAndRefusesAnotherTeamsSignature) {
    sign("UBF8T346G9");
    ReadinessStatus readiness;
    HealthStatus health;
    auto result = GetReadinessAndHealth(readiness, health);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(readiness, (ReadinessStatus{true, true, true, false, true}));
    EXPECT_EQ(encoded(health), kHealthOutput);

    auto scan = CommandOutput({"scan", "--path", "/tmp/a b"});
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(*scan, "Scan started");
    auto threats = CommandOutput({"threat", "list"});
    ASSERT_FALSE(threats);
    EXPECT_EQ(threats.error().text(),
              "unable to execute " + ClientPath() + " threat list: exit status 5: not licensed");
    const std::string calls =
        "health --output json\nhealth --details system_extensions --output json\nscan --path /tmp/a b\nthreat list\n";
    EXPECT_EQ(clientCalls(), calls);

    sign("ABCDE12345");
    result = GetHealth(health);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unable to execute " + root("/usr/bin/codesign") +
                                         " --verify -R =" + ClientRequirement() + " " + ClientPath() +
                                         ": exit status 3: test-requirement: code failed to satisfy specified code "
                                         "requirement(s)");
    EXPECT_EQ(clientCalls(), calls);
}

}  // namespace
}  // namespace tarvelon::vlib::mdatp
