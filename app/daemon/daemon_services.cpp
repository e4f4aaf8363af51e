#include "app/daemon/daemon_services.h"

#include <utility>

#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_velmora.h"

namespace tarvelon::app {

std::shared_ptr<SIEMEventLogger> makeSIEMEventLogger() {
    const auto folder = common::agentDirectory().appendingPathComponent("siem_events", true);
    auto store = std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem, folder);
    auto gatherer = std::make_shared<SIEMLogGatherer>(store);
    // One client of the uploader for the logger's lifetime.
    return SIEMEventLogger::make(common::velmoraService(), std::move(gatherer), std::move(store));
}

}  // namespace tarvelon::app
