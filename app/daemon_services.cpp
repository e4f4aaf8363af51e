#include "app/daemon_services.h"

#include <csignal>
#include <utility>

#include "common/locations/shared_locations.h"
#include "common/permissions/full_disk_access.h"
#include "common/reporting/signal_handler.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/xpc/peer_requirement.h"

namespace tarvelon::app {

std::shared_ptr<SIEMEventLogger> makeSIEMEventLogger() {
    const auto folder = common::agentDirectory().appendingPathComponent("siem_events", true);
    auto store = std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem, folder);
    auto gatherer = std::make_shared<SIEMLogGatherer>(store);
    // One client of the uploader for the logger's lifetime.
    return SIEMEventLogger::make(common::velmoraService(), std::move(gatherer), std::move(store));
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
    server->registerRoute(WizardToDaemon::isAgentFullDiskAccessEnabled(), [] { return common::hasFullDiskAccess(); });
    server->start();
    server_ = std::move(server);
}

}  // namespace tarvelon::app
