#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/extension/system_extension_requests.h"
#include "app/rpc/service_provider.h"
#include "platform/network_extension/filter_manager.h"
#include "platform/system_configuration/system_configuration.h"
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
namespace sc = platform::system_configuration;
namespace sx = platform::system_extensions;

constexpr const char* kIdentifier = "com.tarvelon.sysext";

class FailingQuery final : public ExtensionRequestHandler {
public:
    std::optional<ExtensionProperties> check() const override { throw std::runtime_error("properties unavailable"); }
    InstallResult install() const override { throw std::runtime_error(""); }
    UpdateResult update(const platform::oslog::Logger*) const override { throw std::runtime_error(""); }
    void uninstall(const platform::oslog::Logger*) const override { throw std::runtime_error(""); }
};

// The daemon over real gRPC in a test root, with the application bundle, the system's extension
// record and, when asked, the extension's XPC endpoint recording the tamper-protection statuses.
struct Daemon {
    testing::TempRoot root;
    testing::LogCapture logs;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    std::shared_ptr<ne::FilterManager> manager;
    std::mutex mutex;  // guards received
    std::vector<common::TamperProtectionUserStatus> received;
    std::unique_ptr<platform::xpc::Server> extensionServer;
    std::unique_ptr<ServiceProvider> provider;
    std::unique_ptr<testing::GrpcTestServer> server;
    std::unique_ptr<sysext_v1::SysextService::Stub> stub;
    fnd::ManualContinuousClock requestClock;

    explicit Daemon(std::shared_ptr<const ExtensionRequestHandler> handler = nullptr) {
        bundle.build(root);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        manager = std::make_shared<ne::FilterManager>(ne::FilterManager::defaultPreferencesPath());
        const auto connect = [this] {
            return common::ExtensionConnection::forApplication(fnd::Bundle(root(bundle.path)), identities);
        };
        ServiceProvider::Collaborators collaborators;
        collaborators.settings = std::make_shared<common::Settings>(common::Settings::defaultURL());
        collaborators.filterConfiguration = std::make_shared<common::FilterConfiguration>(*manager);
        collaborators.extensionConnection = connect;
        collaborators.extensionRequests =
            handler ? handler
                    : std::make_shared<SystemExtensionRequestHandler>(
                          std::make_shared<sx::SystemExtensionManager>(sx::SystemExtensionManager::defaultStatePath(),
                                                                       root(bundle.path)),
                          kIdentifier, connect, requestClock);
        provider = std::make_unique<ServiceProvider>(std::move(collaborators));
        server = std::make_unique<testing::GrpcTestServer>(*provider);
        stub = std::make_unique<sysext_v1::SysextService::Stub>(server->channel());
    }
    ~Daemon() {
        stub.reset();
        server.reset();
        provider.reset();
        if (extensionServer) extensionServer->stop();
    }

    void startExtension() {
        namespace routes = common::DaemonToExtension;
        extensionServer = routes::makeServer(
            fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" + bundle.systemExtension->folderName),
            identities);
        extensionServer->registerRoute(routes::setTamperProtectionUserStatus(),
                                       [this](const common::TamperProtectionUserStatus& status) {
                                           std::lock_guard lock(mutex);
                                           received.push_back(status);
                                       });
        extensionServer->start();
    }
    std::vector<common::TamperProtectionUserStatus> statuses() {
        std::lock_guard lock(mutex);
        return received;
    }
};

void installExtension(bool enabled) {
    testing::writeSystemExtensionsState(
        sx::SystemExtensionsState{sx::ActivationPolicy{sx::ActivationPolicy::complete, 1},
                                  {sx::ExtensionCopy{kIdentifier, "1.0.0", enabled, false, false}}});
}

TEST(PrepareForUninstall, DisablesTamperProtectionOnlyInAnInstalledExtension) {
    {
        Daemon daemon(std::make_shared<FailingQuery>());
        grpc::ClientContext context;
        sysext_v1::PrepareForUninstallResponse response;
        const auto status = daemon.stub->PrepareForUninstall(&context, {}, &response);
        EXPECT_FALSE(status.ok());
        EXPECT_THAT(status.error_message(), ::testing::HasSubstr("properties unavailable"));
    }
    const struct {
        std::string name;
        bool installed;
        bool enabled;
        bool answering;
        bool success;
        std::vector<common::TamperProtectionUserStatus> sent;
    } rows[] = {
        {"no extension", false, false, true, true, {}},
        {"disabled extension", true, false, true, true, {}},
        {"extension answering", true, true, true, true, {common::TamperProtectionUserStatus::disabled}},
        {"extension not answering", true, true, false, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Daemon daemon;
        if (row.installed) installExtension(row.enabled);
        if (row.answering) daemon.startExtension();
        grpc::ClientContext context;
        sysext_v1::PrepareForUninstallResponse response;
        ASSERT_TRUE(daemon.stub->PrepareForUninstall(&context, {}, &response).ok());
        EXPECT_EQ(response.success(), row.success);
        EXPECT_EQ(response.has_error(), !row.success);
        if (!row.success) {
            EXPECT_FALSE(response.error().empty());
        }
        EXPECT_EQ(daemon.statuses(), row.sent);
    }
}

TEST(GetHostnameInfo, ReportsBothNamesAndOneLinePerFailure) {
    Daemon daemon;
    daemon.root.writeFile("/etc/machine-info", "PRETTY_HOSTNAME=Build Mac\n");
    {
        grpc::ClientContext context;
        sysext_v1::GetHostnameInfoResponse response;
        ASSERT_TRUE(daemon.stub->GetHostnameInfo(&context, {}, &response).ok());
        EXPECT_EQ(response.computer_name(), "Build Mac");
        EXPECT_FALSE(response.local_hostname().empty());
        EXPECT_TRUE(response.has_error());
        EXPECT_EQ(response.error(), "");
    }
    sc::setFailureForTesting(sc::NameQuery::localHostName, EIO);
    grpc::ClientContext context;
    sysext_v1::GetHostnameInfoResponse response;
    const auto status = daemon.stub->GetHostnameInfo(&context, {}, &response);
    sc::setFailureForTesting(sc::NameQuery::localHostName, 0);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(response.computer_name(), "Build Mac");
    EXPECT_EQ(response.local_hostname(), "");
    EXPECT_EQ(response.error(), std::string("Error calling SCDynamicStoreCopyLocalHostName: ") + std::strerror(EIO));
}

TEST(UnmountVolume, ReportsAWholeFailureInErrorAndDiskFailuresInTheResults) {
    Daemon daemon;
    daemon.root.writeFile("/var/db/iokit-standin/devices.json", R"({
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
        {"bsd_name": "disk4", "media": "img", "whole_disk": "disk4", "dissenters": {"eject": "Device in use"}},
        {"bsd_name": "disk5", "media": "container", "whole_disk": "disk5"},
        {"bsd_name": "disk5s1", "media": "vol", "whole_disk": "disk5", "volume_path": "/Volumes/Installer"}
      ]})");
    {
        grpc::ClientContext context;
        sysext_v1::UnmountVolumeRequest request;
        request.set_volume_path("/Volumes/None; rm -rf /");
        sysext_v1::UnmountVolumeResponse response;
        ASSERT_TRUE(daemon.stub->UnmountVolume(&context, request, &response).ok());
        EXPECT_EQ(response.error(), "unable to obtain disk at path: /Volumes/None; rm -rf /");
        EXPECT_FALSE(response.has_remediation_results());
    }
    grpc::ClientContext context;
    sysext_v1::UnmountVolumeRequest request;
    request.set_volume_path("/Volumes/Installer");
    sysext_v1::UnmountVolumeResponse response;
    ASSERT_TRUE(daemon.stub->UnmountVolume(&context, request, &response).ok());
    EXPECT_FALSE(response.has_error());
    ASSERT_TRUE(response.has_remediation_results());
    EXPECT_NE(response.remediation_results().find("\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(response.remediation_results()), nlohmann::json::parse(R"({
      "disks": [
        {"name": "Container", "bsd_name": "disk5", "io_class": "AppleAPFSMedia",
         "media_path": "IOService:/IOHDIXController/Apple Disk Image Media/Container"},
        {"name": "Apple Disk Image Media", "bsd_name": "disk4", "io_class": "IOMedia",
         "media_path": "IOService:/IOHDIXController/Apple Disk Image Media",
         "error": "eject failed with message: Device in use"}
      ],
      "disk_image_url": "file:///Users/a/Installer.dmg"})"));
}

}  // namespace
}  // namespace tarvelon::app
