#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/rpc/service_provider.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/utf8.h"
#include "platform/network_extension/filter_manager.h"
#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace ne = platform::network_extension;
using common::FilterPreauthorizationStatus;
using common::HostIsolationCommand;
using common::Settings;

constexpr auto kNotActivated = sysext_v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED;
constexpr auto kActivated = sysext_v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED;

// Two rules in the order and with the keys that the daemon writes them back.
constexpr const char* kRules =
    R"([{"id":"portal","action":"allow","remoteEndpointHostname":"portal.example","remoteEndpointPort":443,)"
    R"("socketProtocol":"tcp"},{"id":"everything-else","action":"block"}])";
constexpr const char* kOneRule = R"([{"id":"earlier","action":"allow","localEndpointPort":22}])";

class FakeExtensionRequests final : public ExtensionRequestHandler {
public:
    std::function<std::optional<ExtensionProperties>()> onCheck = [] { return std::nullopt; };

    std::optional<ExtensionProperties> check() const override { return onCheck(); }
    InstallResult install() const override { throw std::logic_error("install is not expected here"); }
    UpdateResult update(const platform::oslog::Logger*) const override {
        throw std::logic_error("update is not expected here");
    }
    void uninstall(const platform::oslog::Logger*) const override {
        throw std::logic_error("uninstall is not expected here");
    }
};

// Both probes, answering at once with set results and recording what they were asked.
class FakeProbes final : public ConnectivityProbe, public DNSProbe {
public:
    bool canConnect = false;
    bool canDNS = false;

    bool testConnectivity(const std::string& host, ProbeTimeout timeout) const override {
        std::lock_guard lock(mutex_);
        connectivityCalls_.emplace_back(host, timeout);
        return canConnect;
    }
    bool testDNS(const std::string& hostname, ProbeTimeout timeout) const override {
        std::lock_guard lock(mutex_);
        dnsCalls_.emplace_back(hostname, timeout);
        return canDNS;
    }
    using Calls = std::vector<std::pair<std::string, ProbeTimeout>>;
    Calls connectivityCalls() const {
        std::lock_guard lock(mutex_);
        return connectivityCalls_;
    }
    Calls dnsCalls() const {
        std::lock_guard lock(mutex_);
        return dnsCalls_;
    }

private:
    mutable std::mutex mutex_;
    mutable Calls connectivityCalls_;
    mutable Calls dnsCalls_;
};

enum class Extension { answering, failing, absent };

// The daemon's world in a test root: the application bundle and the signing database, the settings
// store and the filter manager over their files, the extension's XPC endpoint (in this process,
// signed by the same team), and the provider served over real gRPC on the daemon socket.
struct Daemon {
    testing::TempRoot root;
    testing::LogCapture logs;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<ne::FilterManager> manager;
    std::shared_ptr<common::FilterConfiguration> filterConfiguration;
    std::shared_ptr<FakeExtensionRequests> requests = std::make_shared<FakeExtensionRequests>();
    std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
    std::unique_ptr<platform::xpc::Server> extensionServer;
    std::mutex extensionMutex;
    int announcements = 0;
    std::unique_ptr<ServiceProvider> provider;
    std::unique_ptr<testing::GrpcTestServer> server;
    std::unique_ptr<sysext_v1::SysextService::Stub> stub;

    explicit Daemon(Extension extension = Extension::answering,
                    std::function<void(testing::ApplicationBundle&)> adjustBundle = {},
                    std::string preferencesPath = ne::FilterManager::defaultPreferencesPath()) {
        if (adjustBundle) adjustBundle(bundle);
        bundle.build(root);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        settings = std::make_shared<Settings>(Settings::defaultURL());
        settings->loadOrCreate();
        manager = std::make_shared<ne::FilterManager>(std::move(preferencesPath));
        filterConfiguration = std::make_shared<common::FilterConfiguration>(*manager);
        if (extension != Extension::absent) startExtension(extension == Extension::failing);

        ServiceProvider::Collaborators collaborators;
        collaborators.settings = settings;
        collaborators.filterConfiguration = filterConfiguration;
        collaborators.extensionConnection = [this] {
            return common::ExtensionConnection::forApplication(fnd::Bundle(root(bundle.path)), identities);
        };
        collaborators.extensionRequests = requests;
        collaborators.connectivityTest = probes;
        collaborators.dnsTest = probes;
        provider = std::make_unique<ServiceProvider>(std::move(collaborators));
        server = std::make_unique<testing::GrpcTestServer>(*provider);
        stub = std::make_unique<sysext_v1::SysextService::Stub>(server->channel());
    }

    ~Daemon() {
        stub.reset();
        server.reset();
        provider.reset();
        if (extensionServer) extensionServer->stop();
        // The manager's filter configuration refers to it; keep the order explicit.
        filterConfiguration.reset();
    }

    void startExtension(bool failing) {
        extensionServer = common::DaemonToExtension::makeServer(
            fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" + bundle.systemExtension->folderName),
            identities);
        extensionServer->registerRoute(common::DaemonToExtension::hostIsolationCommandChanged(), [this, failing] {
            std::lock_guard lock(extensionMutex);
            ++announcements;
            if (failing) throw std::runtime_error("noFilterDataProviderAvailable");
        });
        extensionServer->start();
    }

    int announced() {
        std::lock_guard lock(extensionMutex);
        return announcements;
    }

    void store(FilterPreauthorizationStatus status, HostIsolationCommand command = HostIsolationCommand::release()) {
        settings->perform([&](Settings::Store& store, const fnd::URL& url) {
            store.filterPreauthorizationStatus = status;
            store.hostIsolationCommand = std::move(command);
            store.save(url);
        });
    }

    std::string storedFile() const { return fnd::readFile(Settings::defaultURL().path()); }

    sysext_v1::IsolateHostResponse isolate(const std::string& rules) {
        sysext_v1::IsolateHostRequest request;
        request.set_rules(rules);
        grpc::ClientContext context;
        sysext_v1::IsolateHostResponse response;
        const grpc::Status status = stub->IsolateHost(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    sysext_v1::ReleaseHostResponse release() {
        grpc::ClientContext context;
        sysext_v1::ReleaseHostResponse response;
        const grpc::Status status = stub->ReleaseHost(&context, {}, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }
};

std::vector<common::Rule> rulesOf(const std::string& json) { return fnd::decodeJSON<std::vector<common::Rule>>(json); }

std::string decoderTextFor(const std::string& rules) {
    try {
        rulesOf(rules);
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "decodes: " << rules;
    return {};
}

nlohmann::json storedJSON(const Daemon& daemon) { return nlohmann::json::parse(daemon.storedFile()); }

nlohmann::json expectedStore(const char* status, const nlohmann::json& command) {
    return {{"filterPreauthorizationStatus", status}, {"hostIsolationCommand", command}};
}

const std::string kStatusLine = "currentHostIsolationStatus returned connectivity status: (false, false)";

TEST(IsolateHost, IsRefusedUntilTheFilterIsPreauthorised) {
    for (const auto status : {FilterPreauthorizationStatus::notRequested, FilterPreauthorizationStatus::failed}) {
        Daemon daemon;
        daemon.store(status);
        const std::string before = daemon.storedFile();
        daemon.logs.sink().clear();

        const auto response = daemon.isolate(kRules);
        EXPECT_EQ(response.error(), "preauthorization required to isolate host");
        EXPECT_EQ(response.host_isolation_status().host_isolation_activation_status(), kNotActivated);
        EXPECT_EQ(response.host_isolation_status().rules(), "[]");
        EXPECT_EQ(daemon.logs.messages("grpc-server"), std::vector<std::string>{kStatusLine});
        EXPECT_EQ(daemon.storedFile(), before);
        EXPECT_EQ(daemon.announced(), 0);
    }
}

TEST(IsolateHost, StoresTheRulesTellsTheExtensionAndReportsThemInStoredOrder) {
    Daemon daemon;
    daemon.store(FilterPreauthorizationStatus::approved);
    daemon.logs.sink().clear();
    ::testing::internal::CaptureStdout();

    const auto response = daemon.isolate(kRules);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(response.has_error());
    EXPECT_EQ(response.error(), "");
    EXPECT_EQ(response.host_isolation_status().host_isolation_activation_status(), kActivated);
    EXPECT_EQ(response.host_isolation_status().rules(), kRules);
    EXPECT_EQ(daemon.announced(), 1);
    EXPECT_EQ(storedJSON(daemon), expectedStore("approved", {{"isolate", {{"rules", nlohmann::json::parse(kRules)}}}}));

    const auto lines = daemon.logs.messages("grpc-server");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], kStatusLine);
    EXPECT_EQ(lines[1], "gRPC daemon received isolateHost request");
    EXPECT_EQ(lines[2].rfind("Request string consists of: rules: \"[{", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "Attempting to parse rules");
    EXPECT_EQ(lines[4].rfind("Output of all rules: [{\"id\":\"portal\"", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], kStatusLine);

    // A later list replaces the earlier one.
    EXPECT_EQ(daemon.isolate(kOneRule).host_isolation_status().rules(), kOneRule);
    EXPECT_EQ(daemon.settings->store().hostIsolationCommand, HostIsolationCommand::isolate(rulesOf(kOneRule)));
}

TEST(IsolateHost, RulesItCannotUseLeaveTheStoredCommandAsItWas) {
    struct Case {
        std::string rules;
        std::string error;  // empty: the decoder's text
    };
    const Case cases[] = {
        {"[]", "rulesAreEmpty"},
        {"", ""},
        {"not json", ""},
        {R"({"id":"portal","action":"allow"})", ""},          // not an array
        {R"([{"action":"allow"}])", ""},                      // a rule without its id
        {R"([{"id":"portal","action":"permit"}])", ""},       // an action outside the set
        {R"([{"id":"portal","action":"allow"},7])", ""},      // one element that is no rule
        {std::string(600, '[') + std::string(600, ']'), ""},  // nesting beyond the reader's bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules.substr(0, 40));
        Daemon daemon;
        daemon.store(FilterPreauthorizationStatus::approved, HostIsolationCommand::isolate(rulesOf(kOneRule)));
        const std::string before = daemon.storedFile();
        daemon.logs.sink().clear();
        const std::string expected = c.error.empty() ? decoderTextFor(c.rules) : c.error;
        ASSERT_FALSE(expected.empty());

        ::testing::internal::CaptureStdout();
        const auto response = daemon.isolate(c.rules);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected + "\n");
        EXPECT_EQ(response.error(), expected);
        EXPECT_EQ(response.host_isolation_status().host_isolation_activation_status(), kActivated);
        EXPECT_EQ(response.host_isolation_status().rules(), kOneRule);
        EXPECT_EQ(daemon.storedFile(), before);
        EXPECT_EQ(daemon.announced(), 0);
        EXPECT_TRUE(daemon.logs.contains("Error in IsolateHost: " + expected));
        EXPECT_EQ(daemon.logs.contains("Received empty ruleset, failing isolation"), c.rules == "[]");
    }
}

// A reply's texts are proto3 strings, which must be UTF-8 (protobuf flags any other, and a strict
// peer refuses the whole reply): a failure whose text quotes the request's own bytes comes back
// with those bytes replaced.
TEST(IsolateHost, AFailureQuotingBytesThatAreNotUTF8IsStillAReply) {
    Daemon daemon;
    daemon.store(FilterPreauthorizationStatus::approved);
    const std::string rules = "\xFF\xFE";
    const std::string decoder = decoderTextFor(rules);
    ASSERT_NE(decoder, fnd::replacingInvalidUTF8(decoder));
    ::testing::internal::CaptureStdout();
    const auto response = daemon.isolate(rules);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(response.error(), fnd::replacingInvalidUTF8(decoder));
}

TEST(IsolateHost, StoresTheRulesAlsoWhenTheExtensionIsNotTold) {
    using Adjust = std::function<void(testing::ApplicationBundle&)>;
    struct Case {
        const char* name;
        Extension extension;
        Adjust adjust;
        const char* errorPrefix;
        int announced;
    };
    const Case cases[] = {
        {"not running", Extension::absent, {}, "connectionInvalid", 0},
        {"no content filter", Extension::failing, {}, "handlerError: noFilterDataProviderAvailable", 1},
        {"no extension bundle", Extension::absent, [](testing::ApplicationBundle& b) { b.systemExtension.reset(); },
         "connectionInvalid", 0},
        {"no Mach service name", Extension::absent,
         [](testing::ApplicationBundle& b) { b.systemExtension->machServiceName.reset(); }, "connectionInvalid", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon(c.extension, c.adjust);
        daemon.store(FilterPreauthorizationStatus::approved);

        ::testing::internal::CaptureStdout();
        const auto response = daemon.isolate(kRules);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(response.error().rfind(c.errorPrefix, 0), 0u) << response.error();
        EXPECT_EQ(printed, response.error() + "\n");
        EXPECT_TRUE(daemon.logs.contains("Error in IsolateHost: " + response.error()));
        EXPECT_EQ(response.host_isolation_status().host_isolation_activation_status(), kActivated);
        EXPECT_EQ(response.host_isolation_status().rules(), kRules);
        EXPECT_EQ(storedJSON(daemon),
                  expectedStore("approved", {{"isolate", {{"rules", nlohmann::json::parse(kRules)}}}}));
        EXPECT_EQ(daemon.announced(), c.announced);
    }
}

TEST(IsolateHost, ADaemonWithoutTeamNeverReachesAnExtension) {
    Daemon daemon(Extension::answering);
    daemon.store(FilterPreauthorizationStatus::approved);
    daemon.bundle.signAsOneTeam(daemon.root, std::nullopt);

    ::testing::internal::CaptureStdout();
    const auto response = daemon.isolate(kRules);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(response.error().rfind("requirementUnavailable", 0), 0u) << response.error();
    EXPECT_EQ(response.host_isolation_status().host_isolation_activation_status(), kActivated);
    EXPECT_EQ(daemon.announced(), 0);
}

TEST(ReleaseHost, StoresAndAnnouncesReleaseWhateverWasStored) {
    struct Case {
        const char* name;
        Extension extension;
        std::optional<HostIsolationCommand> stored;
        const char* error;
    };
    const Case cases[] = {
        {"not contained", Extension::answering, std::nullopt, ""},
        {"contained, extension failing", Extension::failing, HostIsolationCommand::isolate(rulesOf(kRules)),
         "handlerError: noFilterDataProviderAvailable"},
        {"contained, extension not running", Extension::absent, HostIsolationCommand::isolate(rulesOf(kRules)),
         "connectionInvalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon(c.extension);
        daemon.store(FilterPreauthorizationStatus::notRequested, c.stored.value_or(HostIsolationCommand::release()));
        daemon.logs.sink().clear();

        ::testing::internal::CaptureStdout();
        const auto response = daemon.release();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(response.has_error());
        EXPECT_EQ(response.error().rfind(c.error, 0), 0u) << response.error();
        EXPECT_EQ(response.error().empty(), std::string(c.error).empty());
        EXPECT_EQ(response.host_isolation_status().host_isolation_activation_status(), kNotActivated);
        EXPECT_EQ(response.host_isolation_status().rules(), "[]");
        EXPECT_EQ(storedJSON(daemon), expectedStore("notRequested", {{"release", nlohmann::json::object()}}));
        EXPECT_EQ(daemon.announced(), c.extension == Extension::absent ? 0 : 1);
        EXPECT_EQ(daemon.logs.messages("grpc-server"),
                  (std::vector<std::string>{"gRPC daemon received releaseHost request", kStatusLine}));
    }
}

TEST(PreauthorizeNetworkFilter, AnswersFromTheExtensionStateAndRecordsTheFilterOutcome) {
    const std::string prefs = "/var/db/tarvelon/content_filter.json";
    using Check = std::function<std::optional<ExtensionProperties>()>;
    struct Case {
        const char* name;
        Check check;
        std::function<std::string(const testing::TempRoot&)> preferences;  // gives the manager's path
        std::optional<grpc::StatusCode> failedWith;
        std::optional<std::string> error;
        FilterPreauthorizationStatus stored;
        std::vector<std::string> lines;  // of the background work, in order
    };
    const Check approved = [] { return ExtensionProperties{true, false, "1.0.0"}; };
    const auto defaultPreferences = [](const testing::TempRoot&) {
        return ne::FilterManager::defaultPreferencesPath();
    };
    const auto withPreferences = [prefs](std::string bytes) {
        return [prefs, bytes](const testing::TempRoot& root) { return root.writeFile(prefs, bytes); };
    };
    const Case cases[] = {
        {"not installed",
         [] { return std::nullopt; },
         defaultPreferences,
         std::nullopt,
         "extension is not installed",
         FilterPreauthorizationStatus::notRequested,
         {}},
        {"awaiting approval",
         [] {
             return ExtensionProperties{true, true, "1.0.0"};
         },
         defaultPreferences,
         std::nullopt,
         "extension requires user approval",
         FilterPreauthorizationStatus::notRequested,
         {}},
        {"not enabled",
         [] {
             return ExtensionProperties{false, false, "1.0.0"};
         },
         defaultPreferences,
         std::nullopt,
         "extension requires user approval",
         FilterPreauthorizationStatus::notRequested,
         {}},
        {"query fails",
         []() -> std::optional<ExtensionProperties> { throw RequestError("status", 4); },
         defaultPreferences,
         grpc::StatusCode::UNKNOWN,
         std::nullopt,
         FilterPreauthorizationStatus::notRequested,
         {}},
        {"enabled",
         approved,
         defaultPreferences,
         std::nullopt,
         std::nullopt,
         FilterPreauthorizationStatus::approved,
         {"Preauthorizing network filter...", "Preauthorization successful!"}},
        {"filter already on",
         approved,
         withPreferences(R"({"enabled":true,"localizedDescription":"Other",)"
                         R"("providerConfiguration":{"filterSockets":true,"filterPackets":true}})"),
         std::nullopt,
         std::nullopt,
         FilterPreauthorizationStatus::approved,
         {"Requested preauthorization, but filter is already enabled"}},
        {"save fails",
         approved,
         [](const testing::TempRoot& root) {
             root.writeFile("/var/db/tarvelon/blocked", "a file where a folder belongs");
             return root("/var/db/tarvelon/blocked/content_filter.json");
         },
         std::nullopt,
         std::nullopt,
         FilterPreauthorizationStatus::failed,
         {"Preauthorizing network filter...",
          "Unable to preauthorize network filter: ", "Could not preauthorize filter: "}},
        {"load fails",
         approved,
         withPreferences("{not json"),
         std::nullopt,
         std::nullopt,
         FilterPreauthorizationStatus::notRequested,
         {"Could not preauthorize filter: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preferences are laid out before the daemon starts, in a root of the case's own.
        testing::TempRoot preferencesRoot;
        const std::string path = c.preferences(preferencesRoot);
        Daemon daemon(Extension::answering, {}, path);
        daemon.requests->onCheck = c.check;
        const std::string preferencesBefore = fnd::fileExists(path) ? fnd::readFile(path) : "";
        daemon.logs.sink().clear();

        grpc::ClientContext context;
        sysext_v1::PreauthorizeNetworkFilterResponse response;
        const grpc::Status status = daemon.stub->PreauthorizeNetworkFilter(&context, {}, &response);
        daemon.provider->waitForBackgroundTasks();

        if (c.failedWith) {
            EXPECT_EQ(status.error_code(), *c.failedWith);
            EXPECT_EQ(status.error_message(),
                      "status request returned OSSystemExtensionErrorDomain error 4 "
                      "(extension not found)");
        } else {
            EXPECT_TRUE(status.ok());
        }
        EXPECT_EQ(response.has_error(), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(response.error(), *c.error);
        }
        EXPECT_EQ(daemon.settings->store().filterPreauthorizationStatus, c.stored);
        EXPECT_EQ(storedJSON(daemon)["filterPreauthorizationStatus"], std::string(common::rawValue(c.stored)));

        const auto lines = daemon.logs.messages("grpc-server");
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];

        if (std::string(c.name) == "enabled") {
            EXPECT_EQ(
                nlohmann::json::parse(fnd::readFile(path)),
                nlohmann::json::parse(R"({"enabled":true,"localizedDescription":"Tarvelon",)"
                                      R"("providerConfiguration":{"filterSockets":true,"filterPackets":false}})"));
        } else if (fnd::fileExists(path)) {
            // Nothing else touches the filter: an enabled one is not saved again.
            EXPECT_EQ(fnd::readFile(path), preferencesBefore);
        }
    }
}

TEST(HostIsolationStatus, ReportsBothProbesAndTheStoredCommand) {
    Daemon daemon;
    daemon.probes->canConnect = true;
    daemon.probes->canDNS = false;
    daemon.logs.sink().clear();

    const auto released = daemon.provider->currentHostIsolationStatus();
    EXPECT_EQ(released.host_isolation_activation_status(), kNotActivated);
    EXPECT_EQ(released.rules(), "[]");
    EXPECT_TRUE(released.can_connect());
    EXPECT_FALSE(released.can_dns());
    EXPECT_EQ(daemon.logs.messages("grpc-server"),
              std::vector<std::string>{"currentHostIsolationStatus returned connectivity status: (true, false)"});
    EXPECT_EQ(daemon.probes->connectivityCalls(), (FakeProbes::Calls{{"127.0.0.1", 1}}));
    EXPECT_EQ(daemon.probes->dnsCalls(), (FakeProbes::Calls{{"localhost", 1}}));

    daemon.store(FilterPreauthorizationStatus::approved, HostIsolationCommand::isolate(rulesOf(kRules)));
    const auto isolating = daemon.provider->currentHostIsolationStatus();
    EXPECT_EQ(isolating.host_isolation_activation_status(), kActivated);
    EXPECT_EQ(isolating.rules(), kRules);
}

TEST(ServiceProviderErrors, TextsOfTheProvidersOwnErrors) {
    const auto empty = ServiceProvider::error(ServiceProvider::IsolationError::rulesAreEmpty);
    EXPECT_STREQ(empty.what(), "rulesAreEmpty");
    const auto noConfig = ServiceProvider::error(ServiceProvider::Errors::noAvailableEDRConfig);
    EXPECT_EQ(noConfig.localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (Tarvelon.ServiceProvider.Errors error 0.)");

    struct Case {
        const char* type;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"status", 1, "status request returned OSSystemExtensionErrorDomain error 1 (unknown error)"},
        {"install", 8, "install request returned OSSystemExtensionErrorDomain error 8 (code signature invalid)"},
        {"update", 13, "update request returned OSSystemExtensionErrorDomain error 13 (authorization required)"},
        {"uninstall", 14, "uninstall request returned OSSystemExtensionErrorDomain error 14 (unrecognized error code)"},
        {"status", 0, "status request returned OSSystemExtensionErrorDomain error 0 (unrecognized error code)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(RequestError(c.type, c.code).what(), c.text);
}

}  // namespace
}  // namespace tarvelon::app
