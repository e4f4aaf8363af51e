#include "app/daemon/daemon_run.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/daemon/async_executor.h"
#include "app/daemon/daemon_services.h"
#include "app/extension/extension_updater.h"
#include "app/extension/system_extension_requests.h"
#include "app/monitoring/events_beacon.h"
#include "app/rpc/service_provider.h"
#include "app/support/clock.h"
#include "app/support/timestamp.h"
#include "app/wizard/permissions_xpc_server.h"
#include "common/locations/shared_locations.h"
#include "common/reporting/bugsnag.h"
#include "common/reporting/signal_handler.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/oslog/logger.h"
#include "platform/oslog/store_sink.h"
#include "platform/system_extensions/system_extensions.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::app {

namespace fnd = tarvelon::platform::foundation;
namespace xpc = tarvelon::platform::xpc;
using common::ErrorClass;

namespace {

const platform::oslog::Logger& logger() {
    static const platform::oslog::Logger logger("com.tarvelon.app", "daemonctl");
    return logger;
}

// Refuses every service: the beacon's connection when the daemon cannot name or trust its
// extension, so that no call ever reaches a process the daemon has not checked.
class RefuseEveryPeer final : public xpc::PeerRequirement {
public:
    explicit RefuseEveryPeer(std::string reason) : reason_(std::move(reason)) {}
    std::optional<std::string> rejectionReason(const xpc::PeerCredentials&) const override { return reason_; }
    std::string description() const override { return "no peer (" + reason_ + ")"; }

private:
    std::string reason_;
};

common::ExtensionConnection beaconExtensionConnection() {
    try {
        return common::ExtensionConnection::forApplication();
    } catch (const std::exception& error) {
        const std::string message = std::string("Cannot connect to the system extension: ") + error.what();
        logger().error("%{public}s", message);
        common::reportError(ErrorClass::initialization, message);
        const auto extension = common::DaemonToExtension::extensionBundle(fnd::Bundle::main());
        std::optional<std::string> service;
        if (extension) service = common::DaemonToExtension::machServiceName(*extension);
        return common::ExtensionConnection(xpc::Client::forMachService(
            service.value_or("com.tarvelon.sysext.unavailable"), std::make_shared<RefuseEveryPeer>(error.what())));
    }
}

// The signal action removes the socket while the server thread may still be binding it: a socket
// bound after its removal would outlive the process. The two take turns under this lock, and once
// the socket is removed it is not bound again.
std::mutex gSocketMutex;
bool gSocketRemoved = false;  // guarded by gSocketMutex

void removeSocketIgnoringFailures() {
    std::lock_guard lock(gSocketMutex);
    gSocketRemoved = true;
    ::unlink(daemonSocketPath().c_str());
}

// Removes a leftover entry at the socket path. An entry is unlinked, never removed recursively: a
// folder there fails the start.
void ensureSocketAvailable() {
    const std::string path = daemonSocketPath();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    const std::system_error failure(errno, std::generic_category(), "Unable to remove " + path);
    logger().info("Unable to remove socket. GRPC server failed to start up.");
    common::reportError(ErrorClass::initialization,
                        std::string("Failed to remove existing gRPC socket: ") + failure.what());
    throw failure;
}

void setSocketPermissions() {
    if (::chmod(daemonSocketPath().c_str(), 0700) == 0) return;
    const std::system_error failure(errno, std::generic_category());
    logger().error("Failed to change file permissions on gRPC socket");
    common::reportError(ErrorClass::initialization,
                        std::string("Failed to change file permissions on gRPC socket: ") + failure.what());
    throw PermissionError(PermissionError::Kind::permissionChangeFailed);
}

// Binds with a file-creation mask that leaves the socket to its owner: the socket is the only
// guard of the host-isolation, unmount and uninstall calls, so no wider one may exist even for the
// moment before the chmod.
std::unique_ptr<grpc::Server> bindServer(grpc::ServerBuilder& builder) {
    const mode_t previous = ::umask(077);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ::umask(previous);
    return server;
}

void serve() {
    const std::shared_ptr<SIEMEventLogger> siem = makeSIEMEventLogger();
    DaemonEventsBeacon::Collaborators beaconCollaborators;
    beaconCollaborators.siemEventLogger = siem;
    beaconCollaborators.extensionRequests = SystemExtensionRequestHandler::shared();
    beaconCollaborators.velmoraClient = [] { return common::velmoraService(); };
    auto beacon = std::make_shared<DaemonEventsBeacon>(beaconExtensionConnection(), std::move(beaconCollaborators));
    ServiceProvider provider(
        ServiceProvider::Collaborators::forDaemon(SystemExtensionRequestHandler::shared(), beacon));

    logger().log("Starting up EDR beacon if EDR was previously enabled");
    provider.restartEDRIfPreviouslyEnabled();

    std::unique_ptr<grpc::Server> server;
    try {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("unix:" + daemonSocketPath(), grpc::InsecureServerCredentials());
        builder.RegisterService(&provider);
        {
            std::lock_guard lock(gSocketMutex);
            // Stopping already: the process ends with the signal's pass.
            if (gSocketRemoved) return;
            server = bindServer(builder);
            if (!server) throw std::runtime_error("Unable to bind to " + daemonSocketPath());
            setSocketPermissions();
        }
        logger().info("GRPC server is listening.");
        server->Wait();
        logger().info("Server closed the connection?");
    } catch (const std::exception& error) {
        logger().error("Error listening for clients: %{public}@", error);
    }
    logger().info("Gracefully shutting down gRPC event loop");
    if (server) server->Shutdown();
    server.reset();
    logger().info("Event loop shutdown complete");
}

void startExtensionUpdater() {
    logger().log("Running system extension updater");
    try {
        ExtensionUpdater::shared().run();
    } catch (const std::exception& error) {
        logger().error("Extension updater encountered a error: %{public}@", error);
        common::reportError(ErrorClass::initialization,
                            std::string("Extension updater encountered a error: ") + error.what());
    }
}

void startPermissionsWatcherXPC() {
    try {
        PermissionsXPCServer::shared().start();
    } catch (const std::exception& error) {
        const std::string message = std::string("Could not start permissions XPC Server: ") + error.what();
        logger().error("%{public}s", message);
        common::reportError(ErrorClass::initialization, message);
    }
}

}  // namespace

std::string daemonSocketPath() { return common::agentDirectory().appendingPathComponent("daemon.sock").path(); }

void runDaemon() {
    // What the daemon logs goes into the log store too, which its SIEM feed reads back.
    platform::oslog::addStoreSink();
    const auto version = fnd::Bundle::main().shortVersion();
    logger().log("Starting Tarvelon daemon version %{public}s", version.value_or("<unknown>"));

    for (const int signal : {SIGINT, SIGTERM}) {
        common::SignalHandler::shared().registerAction(signal, "remove gRPC socket", removeSocketIgnoringFailures);
    }

    ensureSocketAvailable();

    logger().info("GRPC server is starting up");
    std::thread(serve).detach();
    std::thread(startExtensionUpdater).detach();
    AsyncExecutor::shared();
    std::thread(startPermissionsWatcherXPC).detach();

    printWithTimestamp("Daemon started");

    // The signal actions end the process.
    for (;;) ::pause();
}

}  // namespace tarvelon::app
