#include "app/daemon_services.h"

#include <csignal>
#include <utility>

#include "common/locations/shared_locations.h"
#include "common/permissions/full_disk_access.h"
#include "common/reporting/signal_handler.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/xpc/peer_requirement.h"

namespace tarvelon::app {

SIEMEventLogger::SIEMEventLogger(std::function<platform::xpc::Client()> xpcClient,
                                 std::shared_ptr<SIEMLogGatherer> logGatherer,
                                 std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator)
    : xpcClient_(std::move(xpcClient)),
      logGatherer_(std::move(logGatherer)),
      logCoordinator_(std::move(logCoordinator)) {}

std::shared_ptr<SIEMEventLogger> SIEMEventLogger::make(
    std::function<platform::xpc::Client()> xpcClient, std::shared_ptr<SIEMLogGatherer> logGatherer,
    std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator) {
    std::shared_ptr<SIEMEventLogger> logger(
        new SIEMEventLogger(std::move(xpcClient), std::move(logGatherer), std::move(logCoordinator)));
    // The signal actions keep the logger for the life of the process.
    for (const int signal : {SIGINT, SIGTERM}) {
        common::SignalHandler::shared().registerAction(signal, "flush queued SIEM events",
                                                       [logger] { logger->flushQueuedEvents(); });
    }
    return logger;
}

void SIEMEventLogger::apply(const std::optional<common::EDRConfig>& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

std::optional<common::EDRConfig> SIEMEventLogger::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void SIEMEventLogger::flushQueuedEvents() {
    // No loop gathers yet, so no event is ever buffered.
}

std::shared_ptr<SIEMEventLogger> makeSIEMEventLogger() {
    const auto folder = common::agentDirectory().appendingPathComponent("siem_events", true);
    auto store = std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem, folder);
    auto gatherer = std::make_shared<SIEMLogGatherer>(store);
    return SIEMEventLogger::make([] { return common::velmoraService(); }, std::move(gatherer), std::move(store));
}

const platform::xpc::Route<void, bool>& PermissionsXPCServer::isAgentFullDiskAccessEnabled() {
    static const platform::xpc::Route<void, bool> route("isAgentFullDiskAccessEnabled");
    return route;
}

PermissionsXPCServer& PermissionsXPCServer::shared() {
    // Never destroyed: it serves for the life of the process.
    static PermissionsXPCServer* const server = new PermissionsXPCServer();
    return *server;
}

void PermissionsXPCServer::start() {
    std::lock_guard lock(mutex_);
    if (server_) return;
    auto server = platform::xpc::Server::forMachService(kMachServiceName, platform::xpc::sameTeamRequirement());
    server->registerRoute(isAgentFullDiskAccessEnabled(), [] { return common::hasFullDiskAccess(); });
    server->start();
    server_ = std::move(server);
}

}  // namespace tarvelon::app
