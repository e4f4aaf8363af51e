// com.tarvelon.sysext: the system extension. It opens its XPC endpoint for the daemon, re-applies
// the monitoring configuration the daemon saved, activates briefly for early boot when no monitor
// came up, and then serves the daemon for the rest of its life. A failed start is logged and
// reported, and the process then stays alive without an endpoint.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/reporting/bugsnag.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/endpoint_security/replay.h"
#include "platform/foundation/bundle.h"
#include "platform/network_extension/filter_provider_host.h"
#include "platform/oslog/logger.h"
#include "platform/oslog/store_sink.h"
#include "sysext/filter/filter_data_provider.h"
#include "sysext/service/app_connection.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

// The endpoint with the server it serves on.
struct Endpoint {
    std::unique_ptr<platform::xpc::Server> server;
    std::unique_ptr<sysext::AppConnection> connection;
};

// Everything that must be in place before the first request can arrive.
Endpoint makeXPCServer() {
    Endpoint endpoint;
    endpoint.server = common::DaemonToExtension::makeServer(fnd::Bundle::main());
    endpoint.connection = std::make_unique<sysext::AppConnection>(*endpoint.server);
    endpoint.connection->performStartupSubscribeCheck();
    endpoint.connection->registerRoutes();
    sysext::hasFullDiskAccess();  // only its log lines matter here
    return endpoint;
}

// The stand-in of the endpoint-security service delivers recorded messages: a file named by
// TARVELON_ES_REPLAY is played before serving, and serving starts once every played message has
// been handled, so the daemon's first call sees them queued.
void playRecordedMessages(const platform::oslog::Logger& logger) {
    const char* path = std::getenv("TARVELON_ES_REPLAY");
    if (!path || !*path) return;
    auto& service = sysext::extensionEsApi();
    try {
        const auto result = platform::endpoint_security::replayFile(path, service);
        logger.log("Replayed %ld recorded messages", static_cast<long>(result.played));
    } catch (const std::exception& error) {
        logger.error("Unable to replay recorded messages: %{public}s", std::string(error.what()));
        return;
    }
    service.waitUntilDelivered();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.outstandingCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns only when the start failed.
void startSystemExtension(const platform::oslog::Logger& logger) {
    logger.log("Starting system extension version %{public}s",
               fnd::Bundle::main().shortVersion().value_or("[unknown]"));
    // System-extension mode lets the content filter live in this process; the stand-in needs no
    // switch for it.
    try {
        Endpoint endpoint = makeXPCServer();
        playRecordedMessages(logger);
        // The content filter: a provider runs while the filter configuration the daemon saves (on
        // preauthorisation) is enabled; without it a containment has no provider to enforce it.
        const auto flowUpdates = std::make_shared<platform::network_extension::RecordingFlowController>();
        platform::network_extension::FilterProviderHost filterHost(
            [](std::shared_ptr<platform::network_extension::FlowController> controller)
                -> std::shared_ptr<platform::network_extension::FilterDataProvider> {
                return sysext::FilterDataProvider::make(std::move(controller));
            },
            flowUpdates);
        filterHost.refresh();
        filterHost.watch();
        // Where a root-owned setting asks for it, a root test tool may offer flows to the filter.
        std::optional<platform::network_extension::FlowTestSocket> flowTests;
        if (platform::network_extension::FlowTestSocket::enabledBySetting()) {
            try {
                flowTests.emplace(filterHost, flowUpdates);
                flowTests->start();
                logger.log("Offering flows to the content filter through %{public}s",
                           platform::network_extension::FlowTestSocket::defaultSocketPath());
            } catch (const std::exception& error) {
                logger.error("Unable to offer flows to the content filter: %{public}s", std::string(error.what()));
            }
        }
        endpoint.server->start();
        // The server serves on threads of its own; this thread only keeps the process alive.
        for (;;) ::pause();
    } catch (const std::exception& error) {
        logger.error("Initializing XPC connection failed: %{public}@", std::string(error.what()));
        common::Bugsnag::shared().reportError(common::ErrorClass::initialization,
                                              std::string("Failed to start sysex XPC connection: ") + error.what());
    }
}

}  // namespace

int main() {
    platform::oslog::addStoreSink();
    platform::oslog::setDefaultSubsystem(fnd::Bundle::main().bundleIdentifier().value_or(""));
    const platform::oslog::Logger logger("main");
    startSystemExtension(logger);
    // Without an endpoint the process idles: nothing retries.
    for (;;) ::pause();
}
