#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/extension/system_extension_requests.h"
#include "app/monitoring/events_beacon.h"
#include "app/rpc/service_provider.h"
#include "platform/foundation/file_system.h"
#include "platform/network_extension/filter_manager.h"
#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/fake_clock.h"
#include "testing/sysext_test_service.h"
#include "testing/system_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace ne = platform::network_extension;
namespace sx = platform::system_extensions;
using common::FilterPreauthorizationStatus;

constexpr const char* kIdentifier = "com.tarvelon.sysext";

class FakeBeacon final : public EventsBeacon {
public:
    std::atomic<bool> running{false};
    bool hasBeaconTask() const override { return running; }
    void start(const common::EDRConfig&) override { running = true; }
    void apply(const std::optional<common::EDRConfig>&) override {}
    void cancelBeaconTask() override { running = false; }
};

class NoNetwork final : public ConnectivityProbe, public DNSProbe {
public:
    bool testConnectivity(const std::string&, ProbeTimeout) const override { return false; }
    bool testDNS(const std::string&, ProbeTimeout) const override { return false; }
};

// Answers `check` with a failure whose text is empty.
class SilentFailure final : public ExtensionRequestHandler {
public:
    std::optional<ExtensionProperties> check() const override { throw std::runtime_error(""); }
    InstallResult install() const override { throw std::runtime_error(""); }
    UpdateResult update(const platform::oslog::Logger*) const override { throw std::runtime_error(""); }
    void uninstall(const platform::oslog::Logger*) const override { throw std::runtime_error(""); }
};

sx::ExtensionCopy copy(std::string version, bool enabled, bool awaiting) {
    return sx::ExtensionCopy{kIdentifier, std::move(version), enabled, awaiting, false};
}

sx::SystemExtensionsState stateWith(std::vector<sx::ExtensionCopy> copies,
                                    std::string activation = sx::ActivationPolicy::complete, int errorCode = 1) {
    return sx::SystemExtensionsState{sx::ActivationPolicy{std::move(activation), errorCode}, std::move(copies)};
}

enum class Extension { answering, absent };

// The daemon in a test root: the application bundle (embedded extension 1.0.0), the system's
// extension record, the extension's XPC endpoint in this process, the filter settings and manager,
// a fake beacon, and the provider over real gRPC.
struct Daemon {
    testing::TempRoot root;
    testing::LogCapture logs;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    std::shared_ptr<common::Settings> settings;
    std::shared_ptr<ne::FilterManager> manager;
    std::shared_ptr<common::FilterConfiguration> filterConfiguration;
    std::shared_ptr<FakeBeacon> beacon = std::make_shared<FakeBeacon>();
    std::shared_ptr<testing::FakeClock> pollClock = std::make_shared<testing::FakeClock>(false);
    fnd::ManualContinuousClock requestClock;
    std::shared_ptr<const ExtensionRequestHandler> requests;

    std::mutex mutex;  // guards what the extension answers and records
    bool fullDiskAccess = true;
    bool tamperProtection = true;
    int queries = 0;
    std::vector<bool> updateNotices;

    std::unique_ptr<platform::xpc::Server> extensionServer;
    std::unique_ptr<ServiceProvider> provider;
    std::unique_ptr<testing::GrpcTestServer> server;
    std::unique_ptr<sysext_v1::SysextService::Stub> stub;

    explicit Daemon(Extension extension = Extension::answering, std::optional<std::string> embeddedVersion = "1.0.0",
                    std::shared_ptr<const ExtensionRequestHandler> handler = nullptr) {
        bundle.systemExtension->shortVersion = embeddedVersion;
        bundle.build(root);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        settings = std::make_shared<common::Settings>(common::Settings::defaultURL());
        settings->loadOrCreate();
        manager = std::make_shared<ne::FilterManager>(ne::FilterManager::defaultPreferencesPath());
        filterConfiguration = std::make_shared<common::FilterConfiguration>(*manager);
        if (extension == Extension::answering) startExtension();

        const auto connect = [this] {
            return common::ExtensionConnection::forApplication(fnd::Bundle(root(bundle.path)), identities);
        };
        requests = handler ? handler
                           : std::make_shared<SystemExtensionRequestHandler>(
                                 std::make_shared<sx::SystemExtensionManager>(
                                     sx::SystemExtensionManager::defaultStatePath(), root(bundle.path)),
                                 kIdentifier, connect, requestClock);
        ServiceProvider::Collaborators collaborators;
        collaborators.settings = settings;
        collaborators.filterConfiguration = filterConfiguration;
        collaborators.extensionConnection = connect;
        collaborators.extensionRequests = requests;
        collaborators.eventsBeacon = beacon;
        collaborators.clock = pollClock;
        const auto probes = std::make_shared<NoNetwork>();
        collaborators.connectivityTest = probes;
        collaborators.dnsTest = probes;
        collaborators.systemExtensionBundle = [this] {
            return common::DaemonToExtension::extensionBundle(fnd::Bundle(root(bundle.path)));
        };
        provider = std::make_unique<ServiceProvider>(std::move(collaborators));
        server = std::make_unique<testing::GrpcTestServer>(*provider);
        stub = std::make_unique<sysext_v1::SysextService::Stub>(server->channel());
    }

    ~Daemon() {
        stub.reset();
        server.reset();
        provider.reset();
        if (extensionServer) extensionServer->stop();
        filterConfiguration.reset();
    }

    void startExtension() {
        namespace routes = common::DaemonToExtension;
        extensionServer = routes::makeServer(
            fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" + bundle.systemExtension->folderName),
            identities);
        extensionServer->registerRoute(routes::checkFullDiskAccess(), [this] {
            std::lock_guard lock(mutex);
            ++queries;
            return fullDiskAccess;
        });
        extensionServer->registerRoute(routes::checkTamperProtection(), [this] {
            std::lock_guard lock(mutex);
            ++queries;
            return tamperProtection;
        });
        extensionServer->registerRoute(routes::setExtensionUpdateInProgress(), [this](const bool& inProgress) {
            std::lock_guard lock(mutex);
            updateNotices.push_back(inProgress);
        });
        extensionServer->start();
    }

    int extensionQueries() {
        std::lock_guard lock(mutex);
        return queries;
    }
    std::vector<bool> notices() {
        std::lock_guard lock(mutex);
        return updateNotices;
    }

    sysext_v1::CheckSysextStatusResponse status() {
        grpc::ClientContext context;
        sysext_v1::CheckSysextStatusResponse response;
        const grpc::Status status = stub->CheckSysextStatus(&context, {}, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    sysext_v1::InstallSysextResponse install(bool preauthorize = false) {
        sysext_v1::InstallSysextRequest request;
        request.set_bundle_id("requested.id");
        request.set_preauthorize_network_filter(preauthorize);
        grpc::ClientContext context;
        sysext_v1::InstallSysextResponse response;
        const grpc::Status status = stub->InstallSysext(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.bundle_id(), "requested.id");
        return response;
    }

    sysext_v1::UninstallSysextResponse uninstall() {
        sysext_v1::UninstallSysextRequest request;
        request.set_bundle_id("requested.id");
        grpc::ClientContext context;
        sysext_v1::UninstallSysextResponse response;
        const grpc::Status status = stub->UninstallSysext(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.bundle_id(), "requested.id");
        return response;
    }

    FilterPreauthorizationStatus preauthorization() const { return settings->store().filterPreauthorizationStatus; }
    // How many times the filter was preauthorised.
    std::size_t preauthorizations() const {
        std::size_t count = 0;
        for (const auto& line : logs.messages("grpc-server")) {
            if (line == "Preauthorization successful!" ||
                line == "Requested preauthorization, but filter is already enabled") {
                ++count;
            }
        }
        return count;
    }
    std::size_t pollersStarted() const {
        std::size_t count = 0;
        for (const auto& line : logs.messages("grpc-server")) {
            if (line == "Waiting for extension to be approved so we can pre-authorize the network filter...") ++count;
        }
        return count;
    }
};

constexpr const char* kMalformed = "{\"extensions\": [";

TEST(CheckSysextStatus, ReportsTheSystemsRecordAndTheExtensionsAnswers) {
    struct Row {
        const char* name;
        std::optional<sx::SystemExtensionsState> state;
        Extension extension;
        bool fullDiskAccess;
        bool beaconRunning;
        sysext_v1::SysextStatus status;
        std::string version;
        bool fullDiskAccessFlag, tamperProtectionFlag, edrFlag;
        int queries;
        std::string error;
    };
    const auto approved = stateWith({copy("1.0.0", true, false)});
    const std::vector<Row> rows = {
        {"no copy", std::nullopt, Extension::answering, true, true, sysext_v1::SYSEXT_STATUS_NOT_INSTALLED, "", false,
         false, false, 0, ""},
        {"awaiting approval", stateWith({copy("0.9.0", false, true)}), Extension::answering, true, true,
         sysext_v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL, "0.9.0", false, false, false, 0, ""},
        {"copy being uninstalled is ignored", stateWith({sx::ExtensionCopy{kIdentifier, "0.8.0", true, false, true}}),
         Extension::answering, true, true, sysext_v1::SYSEXT_STATUS_NOT_INSTALLED, "", false, false, false, 0, ""},
        {"approved and monitoring", approved, Extension::answering, true, true, sysext_v1::SYSEXT_STATUS_INSTALLED,
         "1.0.0", true, true, true, 2, ""},
        {"approved, no monitoring", approved, Extension::answering, true, false, sysext_v1::SYSEXT_STATUS_INSTALLED,
         "1.0.0", true, true, false, 2, ""},
        {"no Full Disk Access while monitoring", approved, Extension::answering, false, true,
         sysext_v1::SYSEXT_STATUS_INSTALLED, "1.0.0", false, true, false, 2, ""},
        {"extension unreachable", approved, Extension::absent, true, true, sysext_v1::SYSEXT_STATUS_INSTALLED, "1.0.0",
         false, false, false, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon(row.extension);
        if (row.state) testing::writeSystemExtensionsState(*row.state);
        daemon.fullDiskAccess = row.fullDiskAccess;
        daemon.beacon->running = row.beaconRunning;

        const auto response = daemon.status();
        EXPECT_EQ(response.bundle_id(), kIdentifier);
        EXPECT_EQ(response.status(), row.status);
        ASSERT_TRUE(response.has_version());
        EXPECT_EQ(response.version(), row.version);
        EXPECT_EQ(response.full_disk_access_enabled(), row.fullDiskAccessFlag);
        EXPECT_EQ(response.tamper_protection_enabled(), row.tamperProtectionFlag);
        EXPECT_EQ(response.edr_enabled(), row.edrFlag);
        ASSERT_TRUE(response.has_error());
        EXPECT_EQ(response.error(), row.error);
        EXPECT_EQ(daemon.extensionQueries(), row.queries);
        EXPECT_EQ(response.network_filter_preauthorization_status(),
                  sysext_v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_NOT_GRANTED);
        EXPECT_TRUE(response.has_host_isolation_status());
        if (row.extension == Extension::absent) {
            const auto lines = daemon.logs.messages("grpc-server");
            EXPECT_THAT(lines,
                        ::testing::Contains(::testing::StartsWith("Unable to check Full Disk Access for extension: ")));
            EXPECT_THAT(lines, ::testing::Contains(
                                   ::testing::StartsWith("Unable to check Tamper Protection Status for extension: ")));
        }
    }
}

TEST(CheckSysextStatus, AFailedQueryIsReportedAsAnError) {
    {
        Daemon daemon;
        const std::string path = sx::SystemExtensionManager::defaultStatePath();
        fnd::createDirectories(fnd::parentPath(path));
        fnd::writeFile(path, kMalformed);
        daemon.beacon->running = true;

        const auto response = daemon.status();
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_ERROR);
        EXPECT_EQ(response.error(), "status request returned OSSystemExtensionErrorDomain error 1 (unknown error)");
        EXPECT_EQ(response.version(), "");
        EXPECT_FALSE(response.edr_enabled());
        EXPECT_EQ(daemon.extensionQueries(), 0);
        EXPECT_EQ(fnd::readFile(path), kMalformed);
    }
    {
        Daemon daemon(Extension::answering, "1.0.0", std::make_shared<SilentFailure>());
        const auto response = daemon.status();
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_ERROR);
        EXPECT_EQ(response.error(), "no message provided");
    }
}

TEST(InstallSysext, AnInstalledCopyIsKeptOrUpdated) {
    struct Row {
        const char* name;
        std::string installed;
        std::optional<std::string> embedded;
        std::string activation;
        std::string error;
        std::vector<bool> notices;
        std::string versionAfter;
    };
    const std::vector<Row> rows = {
        {"same version",
         "1.0.0",
         "1.0.0",
         sx::ActivationPolicy::complete,
         "extension is already installed and up-to-date",
         {},
         "1.0.0"},
        {"embedded bundle without a version",
         "0.9.0",
         std::nullopt,
         sx::ActivationPolicy::complete,
         "extension is already installed and up-to-date",
         {},
         "0.9.0"},
        {"update completes",
         "0.9.0",
         "1.0.0",
         sx::ActivationPolicy::complete,
         "upgrading from 0.9.0 to 1.0.0: result was didUpdate",
         {true},
         "1.0.0"},
        {"update awaits approval",
         "0.9.0",
         "1.0.0",
         sx::ActivationPolicy::needsUserApproval,
         "upgrading from 0.9.0 to 1.0.0: result was awaitingUserApproval",
         {true, false},
         "1.0.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon(Extension::answering, row.embedded);
        testing::writeSystemExtensionsState(stateWith({copy(row.installed, true, false)}, row.activation));

        const auto response = daemon.install(true);
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_INSTALLED);
        EXPECT_EQ(response.error(), row.error);
        EXPECT_EQ(daemon.notices(), row.notices);
        EXPECT_EQ(testing::systemExtensionsState().extensions.at(0).version, row.versionAfter);
        if (!row.notices.empty()) {
            EXPECT_EQ(daemon.requestClock.sleepSeconds(), std::vector<std::int64_t>{2});
        }
        daemon.provider->waitForBackgroundTasks();
        EXPECT_EQ(daemon.pollersStarted(), 0u);
    }
}

TEST(InstallSysext, AFreshInstallAlwaysPreauthorizesOnceComplete) {
    Daemon daemon;
    const auto response = daemon.install(false);
    EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_INSTALLED);
    ASSERT_TRUE(response.has_error());
    EXPECT_EQ(response.error(), "");
    daemon.provider->waitForBackgroundTasks();
    EXPECT_EQ(daemon.preauthorizations(), 1u);
    EXPECT_EQ(daemon.preauthorization(), FilterPreauthorizationStatus::approved);
    EXPECT_EQ(testing::systemExtensionsState().extensions, std::vector<sx::ExtensionCopy>{copy("1.0.0", true, false)});
    EXPECT_TRUE(daemon.notices().empty());
}

TEST(InstallSysext, AnInstallAwaitingApprovalPollsOnlyWhenAsked) {
    {
        Daemon daemon;
        testing::writeSystemExtensionsState(stateWith({}, sx::ActivationPolicy::needsUserApproval));
        const auto response = daemon.install(false);
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
        EXPECT_EQ(response.error(), "");
        daemon.provider->waitForBackgroundTasks();
        EXPECT_EQ(daemon.pollersStarted(), 0u);
    }
    {
        // A copy that awaits approval gets a new activation, not an update.
        Daemon daemon;
        testing::writeSystemExtensionsState(
            stateWith({copy("0.9.0", false, true)}, sx::ActivationPolicy::needsUserApproval));
        EXPECT_EQ(daemon.install(true).status(), sysext_v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
        EXPECT_TRUE(daemon.notices().empty());
        EXPECT_EQ(testing::systemExtensionsState().extensions,
                  std::vector<sx::ExtensionCopy>{copy("1.0.0", false, true)});

        // A second call while the first one polls starts no second poller.
        ASSERT_TRUE(daemon.pollClock->waitForSleeps(1));
        EXPECT_EQ(daemon.install(true).status(), sysext_v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
        daemon.pollClock->advance(std::chrono::seconds(5));
        ASSERT_TRUE(daemon.pollClock->waitForSleeps(2));
        EXPECT_EQ(daemon.preauthorizations(), 0u);

        testing::approveSystemExtension(kIdentifier);
        daemon.pollClock->advance(std::chrono::seconds(5));
        daemon.provider->waitForBackgroundTasks();
        EXPECT_EQ(daemon.pollersStarted(), 1u);
        EXPECT_EQ(daemon.preauthorizations(), 1u);
        EXPECT_EQ(daemon.preauthorization(), FilterPreauthorizationStatus::approved);
        for (const auto& sleep : daemon.pollClock->sleeps()) EXPECT_EQ(sleep.length, std::chrono::seconds(5));
    }
}

TEST(InstallSysext, ThePollerEndsSilentlyWhenTheExtensionGoesAway) {
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Row> rows = {
        {"copy removed", [] { testing::writeSystemExtensionsState(stateWith({})); }},
        {"record unreadable", [] { fnd::writeFile(sx::SystemExtensionManager::defaultStatePath(), kMalformed); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon;
        testing::writeSystemExtensionsState(stateWith({}, sx::ActivationPolicy::needsUserApproval));
        daemon.install(true);
        ASSERT_TRUE(daemon.pollClock->waitForSleeps(1));
        row.change();
        daemon.pollClock->advance(std::chrono::seconds(5));
        daemon.provider->waitForBackgroundTasks();
        EXPECT_EQ(daemon.preauthorizations(), 0u);
        EXPECT_EQ(daemon.preauthorization(), FilterPreauthorizationStatus::notRequested);
    }
}

TEST(InstallSysext, FailuresAreReportedWithTheRequestsText) {
    struct Row {
        const char* name;
        std::function<void()> setUp;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"activation refused",
         [] { testing::writeSystemExtensionsState(stateWith({}, sx::ActivationPolicy::fail, 13)); },
         "install request returned OSSystemExtensionErrorDomain error 13 (authorization required)"},
        {"update refused",
         [] {
             testing::writeSystemExtensionsState(
                 stateWith({copy("0.9.0", true, false)}, sx::ActivationPolicy::fail, 8));
         },
         "update request returned OSSystemExtensionErrorDomain error 8 (code signature invalid)"},
        {"record malformed",
         [] {
             const std::string path = sx::SystemExtensionManager::defaultStatePath();
             fnd::createDirectories(fnd::parentPath(path));
             fnd::writeFile(path, kMalformed);
         },
         "status request returned OSSystemExtensionErrorDomain error 1 (unknown error)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon;
        row.setUp();
        const auto response = daemon.install(true);
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_ERROR);
        EXPECT_EQ(response.error(), row.error);
        daemon.provider->waitForBackgroundTasks();
        EXPECT_EQ(daemon.pollersStarted(), 0u);
    }
}

TEST(UninstallSysext, RemovesTheCopyAndReportsWhatRemains) {
    {
        Daemon daemon;
        testing::writeSystemExtensionsState(stateWith({copy("1.0.0", true, false)}));
        const auto response = daemon.uninstall();
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_NOT_INSTALLED);
        ASSERT_TRUE(response.has_error());
        EXPECT_EQ(response.error(), "");
        EXPECT_TRUE(testing::systemExtensionsState().extensions.empty());
    }
    {
        Daemon daemon;
        const auto response = daemon.uninstall();
        EXPECT_EQ(response.status(), sysext_v1::SYSEXT_STATUS_NOT_INSTALLED);
        EXPECT_EQ(response.error(),
                  "uninstall request returned OSSystemExtensionErrorDomain error 4 (extension not found)");
        EXPECT_TRUE(daemon.logs.contains(
            "Error uninstalling extension: uninstall request returned OSSystemExtensionErrorDomain error 4 "
            "(extension not found)"));
    }
}

TEST(SystemExtensionRequestHandler, AnUpdateToTheSameVersionIsAlreadyUpToDate) {
    testing::TempRoot root;
    testing::LogCapture logs;
    testing::ApplicationBundle bundle;
    bundle.build(root);
    testing::writeSystemExtensionsState(stateWith({copy("1.0.0", true, false)}));
    fnd::ManualContinuousClock clock;
    const SystemExtensionRequestHandler handler(
        std::make_shared<sx::SystemExtensionManager>(sx::SystemExtensionManager::defaultStatePath(), root(bundle.path)),
        kIdentifier, []() -> common::ExtensionConnection { throw std::runtime_error("extension not running"); }, clock);
    EXPECT_EQ(handler.update(nullptr), UpdateResult::alreadyUpToDate);
    EXPECT_EQ(handler.check(), (ExtensionProperties{true, false, "1.0.0"}));
}

TEST(RequestError, NamesTheRequestAndTheSystemsMessage) {
    EXPECT_STREQ(RequestError("status", 1).what(),
                 "status request returned OSSystemExtensionErrorDomain error 1 (unknown error)");
    EXPECT_STREQ(RequestError("install", 13).what(),
                 "install request returned OSSystemExtensionErrorDomain error 13 (authorization required)");
    EXPECT_STREQ(RequestError("update", 42).what(),
                 "update request returned OSSystemExtensionErrorDomain error 42 (unrecognized error code)");
}

}  // namespace
}  // namespace tarvelon::app
