// The daemon's gRPC requests as a local peer sends them: the first byte picks one of the service's
// eleven methods, the rest is the request's protobuf body. Each call goes through grpc++'s own
// dispatch of the daemon's service (an in-process channel: the message decoding of the method, the
// override, the handler), in a machine under a temporary root: the application bundle signed as one
// team, the settings store, the filter manager, a simulated disk image, and the system extension's
// XPC endpoint answered in this process (without Full Disk Access, so EnableEDR stops before the
// uploader). The extension's system requests, the probes and the uploader are fakes. A handler's
// failure is a reply or a status; a crash, a hang or an escaping exception is a finding.

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/monitoring/events_beacon.h"
#include "app/rpc/service_provider.h"
#include "app/support/clock.h"
#include "common/xpc/daemon_to_extension.h"
#include "fuzz/fuzz_target.h"
#include "platform/network_extension/filter_manager.h"
#include "platform/security/code_signing.h"
#include "platform/xpc/client.h"
#include "platform/xpc/server.h"
#include "platform/xpc/xpc_error.h"
#include "testing/application_bundle.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;
namespace sysext_v1 = ::tarvelon::agent::darwin::v1;

// One disk image whose volume UnmountVolume can remediate, set back before every input.
constexpr const char* kMachine = R"({
  "registry": [
    {"id": "root", "class": "IORegistryEntry", "name": "Root"},
    {"id": "hdix", "class": "IOHDIXController", "name": "IOHDIXController", "parents": ["root"]},
    {"id": "img", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["hdix"],
     "properties": {"BSD Name": "disk4", "DiskImageURL": "file:///Users/a/Installer.dmg"}},
    {"id": "container", "class": "AppleAPFSMedia", "name": "Container", "parents": ["img"],
     "properties": {"BSD Name": "disk5"}},
    {"id": "vol", "class": "AppleAPFSVolume", "name": "Installer", "parents": ["container"]}
  ],
  "disks": [
    {"bsd_name": "disk4", "media": "img", "whole_disk": "disk4"},
    {"bsd_name": "disk5", "media": "container", "whole_disk": "disk5"},
    {"bsd_name": "disk5s1", "media": "vol", "whole_disk": "disk5", "volume_path": "/Volumes/Installer"}
  ]})";

// An installed and approved extension of another version than the embedded one.
class FakeExtensionRequests final : public app::ExtensionRequestHandler {
public:
    std::optional<app::ExtensionProperties> check() const override {
        return app::ExtensionProperties{true, false, "0.9"};
    }
    app::InstallResult install() const override { return app::InstallResult::needsUserApproval; }
    app::UpdateResult update(const platform::oslog::Logger*) const override {
        return app::UpdateResult::alreadyUpToDate;
    }
    void uninstall(const platform::oslog::Logger*) const override {}
};

class FakeProbes final : public app::ConnectivityProbe, public app::DNSProbe {
public:
    bool testConnectivity(const std::string&, app::ProbeTimeout) const override { return true; }
    bool testDNS(const std::string&, app::ProbeTimeout) const override { return false; }
};

struct Daemon {
    testing::TempRoot root;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    std::shared_ptr<common::Settings> settings;
    std::shared_ptr<platform::network_extension::FilterManager> manager;
    std::unique_ptr<platform::xpc::Server> extension;
    std::unique_ptr<app::ServiceProvider> provider;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;

    Daemon() {
        bundle.build(root);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        settings = std::make_shared<common::Settings>(common::Settings::defaultURL());
        settings->loadOrCreate();
        manager = std::make_shared<platform::network_extension::FilterManager>(
            platform::network_extension::FilterManager::defaultPreferencesPath());

        namespace routes = common::DaemonToExtension;
        extension = routes::makeServer(
            fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" + bundle.systemExtension->folderName),
            identities);
        extension->registerRoute(routes::hostIsolationCommandChanged(), [] {});
        extension->registerRoute(routes::checkFullDiskAccess(), [] { return false; });
        extension->registerRoute(routes::checkTamperProtection(), [] { return true; });
        extension->registerRoute(routes::setTamperProtectionUserStatus(), [](common::TamperProtectionUserStatus) {});
        extension->start();

        const fnd::Bundle application(root(bundle.path));
        auto connection = [this, application] {
            return common::ExtensionConnection::forApplication(application, identities);
        };
        auto probes = std::make_shared<FakeProbes>();
        app::ServiceProvider::Collaborators collaborators;
        collaborators.settings = settings;
        collaborators.filterConfiguration = std::make_shared<common::FilterConfiguration>(*manager);
        collaborators.extensionConnection = connection;
        collaborators.extensionRequests = std::make_shared<FakeExtensionRequests>();
        collaborators.connectivityTest = probes;
        collaborators.dnsTest = probes;
        collaborators.eventsBeacon =
            std::make_shared<app::DaemonEventsBeacon>(connection(), app::DaemonEventsBeacon::Collaborators{});
        // No uploader answers (and none is launched): a fetch fails as an unreachable one does.
        collaborators.velmoraClient = []() -> platform::xpc::Client {
            throw platform::xpc::XPCError(platform::xpc::XPCErrorKind::connectionInvalid);
        };
        collaborators.clock = app::Clock::system();
        collaborators.systemExtensionBundle = [application] {
            return common::DaemonToExtension::extensionBundle(application);
        };
        provider = std::make_unique<app::ServiceProvider>(std::move(collaborators));

        grpc::ServerBuilder builder;
        builder.RegisterService(provider.get());
        server = builder.BuildAndStart();
        channel = server->InProcessChannel(grpc::ChannelArguments());
    }

    // The state the previous input may have changed: a preauthorised filter (so that IsolateHost
    // reads its rules), no containment, the disk image attached.
    void reset() const {
        settings->perform([](common::Settings::Store& store, const fnd::URL& url) {
            store.filterPreauthorizationStatus = common::FilterPreauthorizationStatus::approved;
            store.hostIsolationCommand = common::HostIsolationCommand::release();
            store.save(url);
        });
        root.writeFile("/var/db/iokit-standin/devices.json", kMachine);
    }
};

// Made on the first input and never destroyed (its threads serve until the process ends); the
// temporary root goes at exit.
Daemon& daemon() {
    static Daemon* const instance = [] {
        auto* made = new Daemon();
        static const std::string path = made->root.path();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        });
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Daemon& world = daemon();
    world.reset();
    const auto& methods = testing::sysextMethodNames();
    const std::string& method = methods[data[0] % methods.size()];
    const auto result =
        testing::rawUnaryCall(world.channel, testing::sysextMethodPath(method), fuzz::bytesOf(data + 1, size - 1));
    // Bodies that do not decode end before the handler (INTERNAL); handlers answer, or fail with
    // UNKNOWN and the failure's text. Nothing else may come back.
    const auto code = result.status.error_code();
    fuzz::require(code == grpc::StatusCode::OK || code == grpc::StatusCode::INTERNAL ||
                  code == grpc::StatusCode::UNKNOWN);
    if (code != grpc::StatusCode::OK) return 0;
    // The reply reads as its method's message, and its texts are UTF-8 (proto3 wants them so; a
    // failure's text may quote the request's bytes).
    const auto* service = sysext_v1::IsolateHostRequest::descriptor()->file()->FindServiceByName("SysextService");
    const auto* output = service->FindMethodByName(method)->output_type();
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(output)->New());
    fuzz::require(reply->ParseFromString(result.reply));
    std::unique_ptr<google::protobuf::Message> fixed(reply->New());
    fixed->CopyFrom(*reply);
    app::makeTextsUTF8(*fixed);
    fuzz::require(fixed->SerializeAsString() == reply->SerializeAsString());
    return 0;
}
