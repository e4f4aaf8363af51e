#include "sysext/service/app_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/labels/label_rule_extractor.h"
#include "common/xpc/xpc_test_support.h"
#include "platform/endpoint_security/replay.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "testing/zip_writer.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using common::EDRConfig;
using common::TamperProtectionUserStatus;

constexpr const char* kExtension = "/Applications/Tarvelon.app/Contents/Library/SystemExtensions/x.systemextension";
constexpr const char* kLabels = "/Library/Application Support/Tarvelon/TarvelonAgent/labels";

std::string processRuleFile(const std::string& name) {
    return "[[process]]\ntags = [\"shell\", \"" + name + "\"]\nprocess = { name = \"" + name + "\" }\n";
}

EDRConfig config(bool processData, bool fileCreate = false, bool tamper = false) {
    EDRConfig result;
    result.settings.enableProcessData = processData;
    result.settings.enableFileCreateEvents = fileCreate;
    result.settings.enableTamperProtection = tamper;
    return result;
}

std::set<es::es_event_type_t> typeSet(const std::vector<es::es_event_type_t>& list) {
    return {list.begin(), list.end()};
}

std::size_t ruleCount(const ProcessFilter& filter) {
    const auto rules = filter.labelRules();
    return rules ? rules->processRules.size() + rules->createFileRules.size() : 0;
}

class AppConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::test::signThisProgram("TEAMA12345");
        fnd::Value info = fnd::Value::object();
        info.set("CFBundleIdentifier", fnd::Value("com.tarvelon.sysext"));
        fnd::Value network = fnd::Value::object();
        network.set("NEMachServiceName", fnd::Value("TEAMA12345.com.tarvelon.sysext.xpc"));
        info.set("NetworkExtension", network);
        root.writeFile(std::string(kExtension) + "/Contents/Info.plist", fnd::writePropertyList(info));
        server = common::DaemonToExtension::makeServer(fnd::Bundle(root(kExtension)), identities);
        AppConnection::Options options;
        options.api = &service;
        options.processFilter = &filter;
        options.registerSignalAction = false;
        connection = std::make_unique<AppConnection>(*server, std::move(options));
    }

    void TearDown() override {
        server->stop();
        connection.reset();
    }

    void writeArchive(const std::string& name, const std::string& ruleName) {
        root.writeFile(std::string(kLabels) + "/" + name + ".zip",
                       testing::ZipWriter().addFile("tags/macos/r.toml", processRuleFile(ruleName)).finish());
    }

    std::size_t count(std::string_view message) const {
        const auto all = logs.messages("app-connection");
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(message)));
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    platform::security::SystemCodeIdentityProvider identities;
    es::SimulatedService service;
    ProcessFilter filter;
    std::unique_ptr<platform::xpc::Server> server;
    std::unique_ptr<AppConnection> connection;
};

TEST_F(AppConnectionTest, ProcessDataTurnsTheMonitorOnAndOffAndResetsTheCounters) {
    connection->eventExporter().recordSyncResult(true);
    connection->eventExporter().recordSyncResult(false);

    // File creation on from the first configuration: the new monitor takes it at once.
    connection->applyConfig(config(true, true), false);
    ASSERT_TRUE(connection->hasNotifyEventMonitor());
    auto expected = typeSet(notifyEventTypes());
    expected.insert(es::ES_EVENT_TYPE_NOTIFY_CREATE);
    EXPECT_EQ(service.subscriptions(connection->notifyEventMonitor()->esClient()), expected);
    EXPECT_EQ(connection->eventExporter().checkInCount(), 0);
    EXPECT_EQ(connection->eventExporter().checkInFailureCount(), 0);
    EXPECT_TRUE(connection->eventExporter().eventCollectionStartedAt());
    EXPECT_EQ(notifyEventTypes().size(), 14u);

    // The same configuration again changes nothing.
    const auto* client = connection->notifyEventMonitor()->esClient();
    connection->applyConfig(config(true, true), false);
    EXPECT_EQ(connection->notifyEventMonitor()->esClient(), client);
    EXPECT_EQ(count("No change to tamper protection needed because it is already set to false"), 2u);

    // File creation off, then everything off.
    connection->applyConfig(config(true, false), false);
    EXPECT_EQ(service.subscriptions(client), typeSet(notifyEventTypes()));
    connection->applyConfig(std::nullopt, false);
    EXPECT_FALSE(connection->hasNotifyEventMonitor());
    EXPECT_FALSE(connection->edrConfig());
    EXPECT_EQ(service.clientCount(), 0u);
}

TEST_F(AppConnectionTest, FileCreationWithoutProcessDataSubscribesNothing) {
    connection->applyConfig(config(false, true), false);
    EXPECT_FALSE(connection->hasNotifyEventMonitor());
    EXPECT_EQ(service.clientCount(), 0u);
    ASSERT_TRUE(connection->edrConfig());
}

TEST_F(AppConnectionTest, ClientFailureIsThrownAndKeepsTheOldConfiguration) {
    service.setNewClientResult(es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    const auto result = connection->updateConfig(config(true));
    EXPECT_EQ(result, common::UpdateConfigResult::failed(common::UpdateConfigError::needsFullDiskAccess));
    EXPECT_FALSE(connection->edrConfig());
    EXPECT_FALSE(connection->hasNotifyEventMonitor());
}

TEST_F(AppConnectionTest, RuleSetsAreReadWhenTheirHashesChangeAndRetriedAfterAFailure) {
    writeArchive("default_rules", "a");
    writeArchive("extra", "b");
    auto withSets = config(false);
    withSets.labelHashesByRuleset = {{"default_rules", "1"}, {"extra", "2"}};
    connection->applyConfig(withSets, false);
    EXPECT_EQ(ruleCount(filter), 2u);

    // Same hashes: the archives are not read (they are gone and nothing fails).
    std::filesystem::remove_all(root(kLabels));
    connection->applyConfig(withSets, false);
    EXPECT_EQ(ruleCount(filter), 2u);
    const auto messages = logs.messages("app-connection");
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.starts_with("Unable to load new rules"); }));

    // New hashes with a missing archive: logged, the old rules stay.
    withSets.labelHashesByRuleset["extra"] = "3";
    connection->applyConfig(withSets, false);
    EXPECT_EQ(ruleCount(filter), 2u);
    EXPECT_EQ(count("Loading rules for new label rulesets: [\"default_rules\", \"extra\"]"), 2u);

    // The archives arrive later under the same hashes: the failed load is tried again.
    writeArchive("default_rules", "c");
    writeArchive("extra", "d");
    connection->applyConfig(withSets, false);
    EXPECT_EQ(count("Loading rules for new label rulesets: [\"default_rules\", \"extra\"]"), 3u);
    EXPECT_EQ(ruleCount(filter), 2u);

    // No rule sets at all clears the rules.
    connection->applyConfig(config(false), false);
    EXPECT_EQ(ruleCount(filter), 0u);
}

TEST_F(AppConnectionTest, LegacyInlineRulesAtStartReplaceTheArchives) {
    auto saved = config(false);
    saved.labelHashesByRuleset = {{"default_rules", "1"}};
    saved.legacyInlineLabelRules = common::LabelRuleStore{};
    {
        writeArchive("inline_source", "inline");
        const auto fromArchive =
            common::LabelRuleExtractor().extractRules(fnd::readFile(root(std::string(kLabels) + "/inline_source.zip")));
        saved.legacyInlineLabelRules = fromArchive;
    }
    connection->applyConfig(saved, true);
    EXPECT_EQ(ruleCount(filter), 1u);
    EXPECT_EQ(count("Loaded 1 total label rules from 1 rulesets"), 0u);  // no archive read

    // A later update with the same hashes reads no archive either (there is none to read).
    connection->applyConfig(saved, false);
    EXPECT_EQ(ruleCount(filter), 1u);
}

TEST_F(AppConnectionTest, TamperProtectionFollowsTheUserOverTheportal) {
    connection->applyConfig(config(false, false, true), false);
    EXPECT_TRUE(connection->hasAuthEventMonitor());

    struct Step {
        TamperProtectionUserStatus status;
        bool expected;
    };
    for (const Step& step :
         {Step{TamperProtectionUserStatus::disabled, false}, Step{TamperProtectionUserStatus::unspecified, true},
          Step{TamperProtectionUserStatus::enabled, true}}) {
        connection->setTamperProtectionUserStatus(step.status);
        EXPECT_EQ(connection->hasAuthEventMonitor(), step.expected) << common::text(step.status);
    }
    EXPECT_EQ(connection->getTamperProtectionStatus(),
              (common::TamperProtectionStatus{TamperProtectionUserStatus::enabled, true}));

    // The same status again: only the log line.
    connection->setTamperProtectionUserStatus(TamperProtectionUserStatus::enabled);
    EXPECT_EQ(count("Received request to set user tamper protection status to enabled, but it is already set to that"),
              1u);

    // Without a configuration the user's status alone decides; a failure restores the status.
    connection->applyConfig(std::nullopt, false);
    EXPECT_TRUE(connection->hasAuthEventMonitor());
    connection->setTamperProtectionUserStatus(TamperProtectionUserStatus::unspecified);
    EXPECT_FALSE(connection->hasAuthEventMonitor());
    service.setNewClientResult(es::ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
    connection->setTamperProtectionUserStatus(TamperProtectionUserStatus::enabled);
    EXPECT_FALSE(connection->hasAuthEventMonitor());
    EXPECT_EQ(connection->tamperProtectionUserStatus(), TamperProtectionUserStatus::unspecified);
}

TEST_F(AppConnectionTest, StartupCheckActivatesForEarlyBootOnlyWithoutAMonitor) {
    struct Case {
        std::optional<EDRConfig> saved;
        bool earlyBoot;
    };
    for (const auto& c : {Case{std::nullopt, true}, Case{config(false), true}, Case{config(true), false}}) {
        EDRConfig::removeSavedConfig();
        testing::LogCapture caseLogs;
        if (c.saved) {
            root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
            c.saved->save();
        }
        AppConnection::Options options;
        options.api = &service;
        options.processFilter = &filter;
        options.registerSignalAction = false;
        const auto freshServer = common::DaemonToExtension::makeServer(fnd::Bundle(root(kExtension)), identities);
        AppConnection fresh(*freshServer, std::move(options));
        fresh.performStartupSubscribeCheck();
        EXPECT_EQ(caseLogs.contains("Early-boot activation successful"), c.earlyBoot);
        EXPECT_EQ(fresh.hasNotifyEventMonitor(), !c.earlyBoot);
        fresh.applyConfig(std::nullopt, false);
        EXPECT_EQ(service.clientCount(), 0u);
    }
}

const std::string kToken = R"({"pid":501,"pidVersion":3,"asid":1,"ruid":501,"euid":0,"auid":501,"rgid":20,"egid":20})";
const std::string kProcess =
    R"({"audit_token":)" + kToken +
    R"(,"ppid":1,"signing_id":"com.apple.ls","team_id":null,"cdhash":"AAECAwQFBgcICQoLDA0ODxAREhM=",)"
    R"("executable":{"path":"/bin/ls"},"tty":{"path":"/dev/ttys001"},)"
    R"("start_time":{"tv_sec":1700000000,"tv_usec":250000}})";
const std::string kExec = R"({"event_type":9,"time":{"tv_sec":1700000001,"tv_nsec":5},"process":)" + kProcess +
                          R"(,"event":{"target":)" + kProcess +
                          R"(,"args":["ls","-l"],"env":["A=1"],"cwd":{"path":"/tmp"}}})";

// Waits (with a generous deadline) until the manager has handled `count` messages in all.
bool waitForProcessed(std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (EventManager::shared().eventsProcessed() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(AppConnectionTest, TheTenRoutesOverTheSocket) {
    connection->registerRoutes();
    server->start();
    const auto daemon =
        common::ExtensionConnection::forApplication(fnd::Bundle(root("/Applications/Tarvelon.app")), identities);

    EXPECT_FALSE(daemon.checkTamperProtection());
    EXPECT_FALSE(daemon.checkFullDiskAccess());
    root.writeFile("/Library/Preferences/com.apple.TimeMachine.plist", "");
    EXPECT_TRUE(daemon.checkFullDiskAccess());
    EXPECT_EQ(daemon.getTamperProtectionStatus(), common::TamperProtectionStatus{});
    EXPECT_THROW(daemon.hostIsolationCommandChanged(), platform::xpc::XPCError);
    try {
        daemon.dumpEvents(fnd::URL::fileURL(root("/dump.json")));
        ADD_FAILURE() << "dumped without monitoring";
    } catch (const common::EventDumpFailure& failure) {
        EXPECT_EQ(failure.value(), common::EventDumpError::monitoringNotActive);
    }
    // No monitoring: no export, and nothing stored yet.
    EXPECT_TRUE(daemon.retrieveEventPayloads({config(true), std::nullopt}).empty());

    daemon.updateConfig(config(true));
    ASSERT_TRUE(connection->hasNotifyEventMonitor());
    daemon.setExtensionUpdateInProgress(true);  // without tamper protection: ignored

    const auto before = EventManager::shared().eventsProcessed();
    ASSERT_EQ(es::replayLines(kExec + "\n", service).played, 1u);
    service.waitUntilDelivered();
    ASSERT_TRUE(waitForProcessed(before + 1));

    auto request = common::RetrieveEventPayloadsRequest{config(true), std::nullopt};
    const auto payloads = daemon.retrieveEventPayloads(request);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].eventCount, 1);
    EXPECT_TRUE(fnd::fileExists(payloads[0].url.path()));

    daemon.recordSyncResult({true, payloads, std::nullopt});
    EXPECT_EQ(connection->eventExporter().checkInCount(), 1);

    // The dump never replaces a file.
    const auto dump = fnd::URL::fileURL(root("/dump.json"));
    daemon.dumpEvents(dump);
    EXPECT_EQ(fnd::readFile(dump.path()).substr(0, 1), "[");
    try {
        daemon.dumpEvents(dump);
        ADD_FAILURE() << "dumped over a file";
    } catch (const common::EventDumpFailure& failure) {
        EXPECT_EQ(failure.value(), common::EventDumpError::fileAlreadyExists);
    }

    daemon.setTamperProtectionUserStatus(TamperProtectionUserStatus::enabled);
    EXPECT_TRUE(daemon.checkTamperProtection());
    daemon.updateConfig(std::nullopt);
    EXPECT_FALSE(connection->hasNotifyEventMonitor());
    EXPECT_TRUE(daemon.checkTamperProtection());
}

}  // namespace
}  // namespace tarvelon::sysext
