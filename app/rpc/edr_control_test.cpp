#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

#include "app/monitoring/events_beacon.h"
#include "app/rpc/service_provider.h"
#include "common/labels/label_rule_file_parser.h"
#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/fake_clock.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;
namespace EDR = common::DaemonToVelmora::EDR;
using common::EDRConfig;
using common::VelmoraError;
using ::testing::ElementsAre;

constexpr const char* kGenericText = "The operation couldn’t be completed. (Tarvelon.ServiceProvider.Errors error 0.)";

class FakeExtensionRequests final : public ExtensionRequestHandler {
public:
    std::function<std::optional<ExtensionProperties>()> onCheck = [] {
        return ExtensionProperties{true, false, "1.0.0"};
    };

    std::optional<ExtensionProperties> check() const override { return onCheck(); }
    InstallResult install() const override { throw std::logic_error("install is not expected here"); }
    UpdateResult update(const platform::oslog::Logger*) const override {
        throw std::logic_error("update is not expected here");
    }
    void uninstall(const platform::oslog::Logger*) const override {
        throw std::logic_error("uninstall is not expected here");
    }
};

EDRConfig portalConfig() {
    EDRConfig config(std::nullopt, "portal-7", {{"default_rules", "portal-hash"}});
    config.settings.beaconInterval = 120;
    return config;
}

common::LabelRuleStore oneFileRule() {
    return common::TOMLRuleParser::parseRules("[[file_event]]\nfile = { extension = \"sh\" }\n");
}

// The daemon's world in a test root: the application bundle signed as one team, the extension's
// XPC endpoint and the uploader service (both in this process), the daemon's events beacon over
// its own extension connection, and the provider served over real gRPC on the daemon socket.
struct Daemon {
    testing::TempRoot root;
    testing::LogCapture logs;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    std::shared_ptr<FakeExtensionRequests> requests = std::make_shared<FakeExtensionRequests>();
    std::shared_ptr<testing::FakeClock> clock;

    std::mutex mutex;  // guards what the two test services answer and record
    std::function<bool()> fullDiskAccess = [] { return true; };
    std::function<common::UpdateConfigResult()> updateConfigReply = [] {
        return common::UpdateConfigResult::success();
    };
    std::vector<std::optional<EDRConfig>> appliedConfigs;
    std::function<EDR::UploadEventsResult()> fetchReply = [] {
        return EDR::UploadEventsResult::syncCompleted(portalConfig(), {});
    };
    std::vector<EDR::FetchConfigRequest> fetches;

    std::unique_ptr<xpc::Server> extensionServer;
    std::unique_ptr<xpc::Server> velmoraServer;
    std::shared_ptr<DaemonEventsBeacon> beacon;
    std::unique_ptr<ServiceProvider> provider;
    std::unique_ptr<testing::GrpcTestServer> server;
    std::unique_ptr<sysext_v1::SysextService::Stub> stub;

    explicit Daemon(bool advanceOnSleep = true) : clock(std::make_shared<testing::FakeClock>(advanceOnSleep)) {
        bundle.build(root);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        startExtension();
        startVelmora();

        beacon = std::make_shared<DaemonEventsBeacon>(extension(), DaemonEventsBeacon::Collaborators{});
        ServiceProvider::Collaborators collaborators;
        collaborators.extensionConnection = [this] { return extension(); };
        collaborators.extensionRequests = requests;
        collaborators.eventsBeacon = beacon;
        collaborators.velmoraClient = [this] { return common::velmoraService(fnd::Bundle(root(bundle.path))); };
        collaborators.clock = clock;
        provider = std::make_unique<ServiceProvider>(std::move(collaborators));
        server = std::make_unique<testing::GrpcTestServer>(*provider);
        stub = std::make_unique<sysext_v1::SysextService::Stub>(server->channel());
    }

    ~Daemon() {
        stub.reset();
        server.reset();
        provider.reset();
        beacon.reset();
        if (extensionServer) extensionServer->stop();
        velmoraServer->stop();
    }

    common::ExtensionConnection extension() {
        return common::ExtensionConnection::forApplication(fnd::Bundle(root(bundle.path)), identities);
    }

    void startExtension() {
        namespace routes = common::DaemonToExtension;
        extensionServer = routes::makeServer(
            fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" + bundle.systemExtension->folderName),
            identities);
        extensionServer->registerRoute(routes::checkFullDiskAccess(), [this] {
            std::lock_guard lock(mutex);
            return fullDiskAccess();
        });
        extensionServer->registerRoute(routes::updateConfig(), [this](const std::optional<EDRConfig>& config) {
            std::lock_guard lock(mutex);
            appliedConfigs.push_back(config);
            return updateConfigReply();
        });
        extensionServer->start();
    }

    void stopExtension() {
        extensionServer->stop();
        extensionServer.reset();
    }

    void startVelmora() {
        xpc::prepareSocketFolder(xpc::xpcServiceFolder(), 0700);
        velmoraServer = std::make_unique<xpc::Server>(xpc::xpcServiceSocketPath("com.tarvelon.Velmora"),
                                                      xpc::executableRequirement("/proc/self/exe"), 0600);
        velmoraServer->registerRoute(common::DaemonToVelmora::edrFetchConfig(),
                                     [this](const EDR::FetchConfigRequest& request) {
                                         std::lock_guard lock(mutex);
                                         fetches.push_back(request);
                                         return fetchReply();
                                     });
        velmoraServer->start();
    }

    template <class F>
    void set(F&& change) {
        std::lock_guard lock(mutex);
        change();
    }
    std::vector<EDR::FetchConfigRequest> fetched() {
        std::lock_guard lock(mutex);
        return fetches;
    }
    std::vector<std::optional<EDRConfig>> applied() {
        std::lock_guard lock(mutex);
        return appliedConfigs;
    }

    sysext_v1::EnableEDRResponse enable(const sysext_v1::EnableEDRRequest& request = {}) {
        grpc::ClientContext context;
        sysext_v1::EnableEDRResponse response;
        const grpc::Status status = stub->EnableEDR(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    sysext_v1::DisableEDRResponse disable() {
        grpc::ClientContext context;
        sysext_v1::DisableEDRResponse response;
        const grpc::Status status = stub->DisableEDR(&context, {}, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    bool savedConfigExists() const { return fnd::fileExists(EDRConfig::savedConfigURL().path()); }
    EDRConfig savedConfig() const { return *EDRConfig::loadSaved(); }
};

std::string errorOf(const sysext_v1::EnableEDRResponse& response) {
    EXPECT_FALSE(response.success());
    EXPECT_TRUE(response.has_error());
    return response.error();
}

TEST(EnableEDR, RefusesAnExtensionThatIsNotReady) {
    struct Row {
        const char* name;
        std::function<std::optional<ExtensionProperties>()> check;
        std::function<bool()> fullDiskAccess;
        bool extensionRunning;
        const char* error;
    };
    const auto installed = [] { return std::optional(ExtensionProperties{true, false, "1.0.0"}); };
    const auto yes = [] { return true; };
    const std::vector<Row> rows = {
        {"query fails", []() -> std::optional<ExtensionProperties> { throw RequestError("status", 1); }, yes, true,
         "extension is not installed/approved"},
        {"no extension", [] { return std::optional<ExtensionProperties>(); }, yes, true,
         "extension is not installed/approved"},
        {"not enabled",
         [] {
             return std::optional(ExtensionProperties{false, false, "1.0.0"});
         },
         yes, true, "extension is not installed/approved"},
        {"awaiting approval",
         [] {
             return std::optional(ExtensionProperties{true, true, "1.0.0"});
         },
         yes, true, "extension is not installed/approved"},
        {"no Full Disk Access", installed, [] { return false; }, true, "extension requires Full Disk Access"},
        {"Full Disk Access query fails", installed, []() -> bool { throw std::runtime_error("probe failed"); }, true,
         "extension requires Full Disk Access"},
        {"extension unreachable", installed, yes, false, "extension requires Full Disk Access"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon;
        daemon.requests->onCheck = row.check;
        daemon.set([&] { daemon.fullDiskAccess = row.fullDiskAccess; });
        if (!row.extensionRunning) daemon.stopExtension();

        EXPECT_EQ(errorOf(daemon.enable()), row.error);
        EXPECT_TRUE(daemon.fetched().empty());
        EXPECT_FALSE(daemon.beacon->hasBeaconTask());
        EXPECT_FALSE(daemon.savedConfigExists());
    }
}

TEST(EnableEDR, StartsTheBeaconWithThePortalsConfigurationWhateverTheRequestSays) {
    Daemon daemon;
    sysext_v1::EnableEDRRequest request;
    request.set_config_path("/nonexistent/config.plist");
    request.add_edr_tags_path("/nonexistent/rules/");

    const auto response = daemon.enable(request);
    EXPECT_TRUE(response.success());
    EXPECT_FALSE(response.has_error());
    EXPECT_EQ(daemon.fetched(), (std::vector<EDR::FetchConfigRequest>{{"0", false}}));
    EXPECT_THAT(daemon.applied(), ElementsAre(portalConfig()));
    EXPECT_TRUE(daemon.beacon->hasBeaconTask());
    EXPECT_EQ(daemon.savedConfig(), portalConfig());
    EXPECT_EQ(daemon.beacon->config(), portalConfig());
    EXPECT_THAT(daemon.logs.messages("grpc-server"),
                ElementsAre(::testing::StartsWith("Starting event beacon with config: EDRConfig(settings: {")));

    // Running already: no second request to the uploader.
    EXPECT_TRUE(daemon.enable().success());
    EXPECT_EQ(daemon.fetched().size(), 1u);
    EXPECT_EQ(daemon.applied().size(), 1u);
}

TEST(EnableEDR, AFailedStartLeavesMonitoringOff) {
    struct Row {
        const char* name;
        std::function<EDR::UploadEventsResult()> fetchReply;
        std::function<common::UpdateConfigResult()> updateConfigReply;
        std::string error;
        std::size_t applied;
    };
    const auto portal = [] { return EDR::UploadEventsResult::syncCompleted(portalConfig(), {}); };
    const auto accepted = [] { return common::UpdateConfigResult::success(); };
    const std::vector<Row> rows = {
        {"sync failed",
         [] { return EDR::UploadEventsResult::syncFailed(VelmoraError(VelmoraError::Operation::sync, "HTTP 500")); },
         accepted, "Unable to start beacon: Portal sync failed: HTTP 500", 0},
        {"no configuration", [] { return EDR::UploadEventsResult::syncCompleted(std::nullopt, {}); }, accepted,
         std::string("Unable to start beacon: ") + kGenericText, 0},
        {"extension refuses the configuration", portal,
         [] { return common::UpdateConfigResult::failed(common::UpdateConfigError::unableToSubscribe); },
         "Unable to start beacon: unableToSubscribe", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon;
        daemon.set([&] {
            daemon.fetchReply = row.fetchReply;
            daemon.updateConfigReply = row.updateConfigReply;
        });
        EXPECT_EQ(errorOf(daemon.enable()), row.error);
        EXPECT_EQ(daemon.applied().size(), row.applied);
        EXPECT_FALSE(daemon.beacon->hasBeaconTask());
        EXPECT_FALSE(daemon.savedConfigExists());
    }
}

TEST(DisableEDR, StopsMonitoringOnceAndRemovesTheSavedConfiguration) {
    Daemon daemon;
    ASSERT_TRUE(daemon.enable().success());
    ASSERT_TRUE(daemon.savedConfigExists());

    const auto first = daemon.disable();
    EXPECT_TRUE(first.success());
    EXPECT_FALSE(first.has_error());
    EXPECT_FALSE(daemon.beacon->hasBeaconTask());
    EXPECT_FALSE(daemon.savedConfigExists());
    EXPECT_THAT(daemon.applied(), ElementsAre(portalConfig(), std::nullopt));
    EXPECT_EQ(daemon.beacon->config(), std::nullopt);

    const auto second = daemon.disable();
    EXPECT_FALSE(second.success());
    EXPECT_EQ(second.error(), "EDR is not active");
    EXPECT_EQ(daemon.applied().size(), 2u);
}

TEST(DisableEDR, AFailureAtTheExtensionStopsTheLoopAndKeepsTheSavedConfiguration) {
    Daemon daemon;
    ASSERT_TRUE(daemon.enable().success());
    daemon.set([&] {
        daemon.updateConfigReply = [] {
            return common::UpdateConfigResult::failed(common::UpdateConfigError::unknown);
        };
    });

    const auto response = daemon.disable();
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error(), "unknown");
    EXPECT_FALSE(daemon.beacon->hasBeaconTask());
    EXPECT_TRUE(daemon.savedConfigExists());
    EXPECT_TRUE(daemon.logs.contains("Error unsubscribing from events: unknown"));
}

TEST(EventsBeacon, AnExtensionThatIsNotRunningCountsAsToldButSkipsTheSIEMFeed) {
    Daemon daemon;
    auto store = std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true));
    fnd::ManualContinuousClock clock;
    // Event logs stay off in these configurations: the feed only keeps what it is handed.
    const auto siem = SIEMEventLogger::make(common::velmoraService(fnd::Bundle(daemon.root(daemon.bundle.path))),
                                            std::make_shared<SIEMLogGatherer>(store), store, clock);
    DaemonEventsBeacon::Collaborators collaborators;
    collaborators.siemEventLogger = siem;
    DaemonEventsBeacon beacon(daemon.extension(), collaborators);

    beacon.start(portalConfig());
    EXPECT_EQ(siem->config(), portalConfig());

    daemon.stopExtension();
    EDRConfig changed = portalConfig();
    changed.configVersion = "portal-8";
    beacon.start(changed);
    EXPECT_TRUE(beacon.hasBeaconTask());
    EXPECT_EQ(beacon.config(), changed);
    EXPECT_EQ(daemon.savedConfig(), changed);
    EXPECT_EQ(siem->config(), portalConfig());
    EXPECT_THAT(daemon.logs.messages("events-beacon"),
                ::testing::Contains("Got connectionInvalid when applying EDR config, extension may not be running"));

    beacon.cancelBeaconTask();
    beacon.apply(std::nullopt);
    EXPECT_FALSE(beacon.hasBeaconTask());
    EXPECT_FALSE(daemon.savedConfigExists());
}

TEST(FetchConfig, MergesALocalConfigurationWithThePortals) {
    EDRConfig local(std::nullopt, "local-3", {{"default_rules", "local-hash"}});
    local.settings.beaconInterval = 15;
    local.legacyInlineLabelRules = oneFileRule();
    EDRConfig localWithRules = local;
    localWithRules.localLabelRules = oneFileRule();

    struct Row {
        const char* name;
        std::optional<EDRConfig> file;
        std::optional<common::LabelRuleStore> localRules;
        EDR::FetchConfigRequest request;
        std::function<EDRConfig()> expected;
    };
    const std::vector<Row> rows = {
        {"portal only", std::nullopt, std::nullopt, {"0", false}, [] { return portalConfig(); }},
        {"portal with local rules",
         std::nullopt,
         common::LabelRuleStore{},
         {"0", true},
         [] {
             EDRConfig expected = portalConfig();
             expected.localLabelRules = common::LabelRuleStore{};
             return expected;
         }},
        {"local file without rules",
         local,
         std::nullopt,
         {"local-3", false},
         [&] {
             EDRConfig expected = local;
             expected.usesLocalSettings = true;
             expected.labelHashesByRuleset = portalConfig().labelHashesByRuleset;
             return expected;
         }},
        {"local file with rules",
         localWithRules,
         std::nullopt,
         {"local-3", false},
         [&] {
             EDRConfig expected = localWithRules;
             expected.usesLocalSettings = true;
             return expected;
         }},
        {"local file with rules and local rules",
         localWithRules,
         common::LabelRuleStore{},
         {"local-3", true},
         [&] {
             EDRConfig expected = localWithRules;
             expected.usesLocalSettings = true;
             expected.localLabelRules = common::LabelRuleStore{};
             return expected;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon;
        std::optional<std::string> path;
        if (row.file) path = daemon.root.writeFile("/tmp/local.plist", fnd::encodePropertyList(*row.file));

        EXPECT_EQ(daemon.provider->fetchConfig(path, row.localRules), row.expected());
        EXPECT_EQ(daemon.fetched(), std::vector<EDR::FetchConfigRequest>{row.request});
    }
}

TEST(FetchConfig, BadLocalInputFailsBeforeTheUploaderIsAsked) {
    Daemon daemon;
    const std::string corrupt = daemon.root.writeFile("/tmp/corrupt.plist", "not a property list");
    EXPECT_THROW(daemon.provider->fetchConfig(corrupt, std::nullopt), std::exception);
    EXPECT_THROW(daemon.provider->fetchConfig(daemon.root("/tmp/missing.json"), std::nullopt), fnd::FileError);

    const std::string badRules = daemon.root.writeFile("/tmp/rules/bad.toml", "[[process]\n");
    EXPECT_THROW(daemon.provider->startEDR(std::nullopt, {daemon.root("/tmp/rules/")}), std::exception);
    EXPECT_TRUE(daemon.fetched().empty());
    EXPECT_FALSE(daemon.beacon->hasBeaconTask());
}

TEST(FetchConfig, RuleFilesWithoutRulesStillCountAsLocalRules) {
    Daemon daemon;
    daemon.root.writeFile("/tmp/rules/empty.toml", "# nothing yet\n");
    daemon.provider->startEDR(std::nullopt, {daemon.root("/tmp/rules/")});

    EXPECT_EQ(daemon.fetched(), (std::vector<EDR::FetchConfigRequest>{{"0", true}}));
    const auto config = daemon.beacon->config();
    ASSERT_TRUE(config && config->localLabelRules);
    EXPECT_TRUE(config->localLabelRules->processRules.empty());
    EXPECT_TRUE(config->localLabelRules->createFileRules.empty());
    EXPECT_TRUE(daemon.beacon->hasBeaconTask());
}

TEST(RestartEDR, WithoutASavedConfigurationNothingStarts) {
    Daemon daemon;
    daemon.provider->restartEDRIfPreviouslyEnabled();
    daemon.provider->waitForBackgroundTasks();
    EXPECT_THAT(daemon.logs.messages("grpc-server"), ElementsAre("No saved EDR config, EDR was not running"));
    EXPECT_TRUE(daemon.fetched().empty());
}

TEST(RestartEDR, RetriesEveryMinuteUntilAStartSucceeds) {
    Daemon daemon;
    portalConfig().save();
    int attempts = 0;
    daemon.set([&] {
        daemon.fetchReply = [&attempts] {
            if (++attempts <= 3) {
                return EDR::UploadEventsResult::syncFailed(VelmoraError(VelmoraError::Operation::sync, "offline"));
            }
            return EDR::UploadEventsResult::syncCompleted(portalConfig(), {});
        };
    });

    daemon.provider->restartEDRIfPreviouslyEnabled();
    daemon.provider->waitForBackgroundTasks();

    EXPECT_TRUE(daemon.beacon->hasBeaconTask());
    EXPECT_EQ(daemon.fetched(), std::vector<EDR::FetchConfigRequest>(4, EDR::FetchConfigRequest{"0", false}));
    const std::string failure = "Unable to fetch EDR config, retrying in 60 seconds: Portal sync failed: offline";
    EXPECT_THAT(daemon.logs.messages("grpc-server"),
                ElementsAre("Saved EDR config exists, requesting newest config from server", failure, failure, failure,
                            ::testing::StartsWith("Starting event beacon with config: ")));
    const auto sleeps = daemon.clock->sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_EQ(sleeps[i].startedAt, std::chrono::seconds(60 * i));
        EXPECT_EQ(sleeps[i].length, std::chrono::seconds(60));
    }
}

TEST(RestartEDR, DisableEDRStopsTheRetries) {
    Daemon daemon(/*advanceOnSleep=*/false);
    portalConfig().save();
    daemon.set([&] { daemon.fetchReply = [] { return EDR::UploadEventsResult::syncCompleted(std::nullopt, {}); }; });

    daemon.provider->restartEDRIfPreviouslyEnabled();
    ASSERT_TRUE(daemon.clock->waitForSleeps(1));
    EXPECT_TRUE(
        daemon.logs.contains(std::string("Unable to fetch EDR config, retrying in 60 seconds: ") + kGenericText));

    const auto response = daemon.disable();
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error(), "EDR is not active");
    daemon.provider->waitForBackgroundTasks();
    daemon.clock->advance(std::chrono::minutes(10));

    EXPECT_EQ(daemon.fetched().size(), 1u);
    EXPECT_FALSE(daemon.beacon->hasBeaconTask());
    EXPECT_TRUE(daemon.savedConfigExists());
}

}  // namespace
}  // namespace tarvelon::app
