#pragma once

// The daemon's services beside its gRPC server: the SIEM feed (the extension updater and the setup
// wizard's XPC service have their own files).

#include <memory>

#include "app/siem/siem_event_logger.h"
#include "app/siem/siem_log_gatherer.h"
#include "common/config/edr_config.h"
#include "common/payloads/event_payload_file_coordinator.h"

namespace tarvelon::app {

// The SIEM payload store ("siem_events" in the agent folder), its gatherer and logger.
std::shared_ptr<SIEMEventLogger> makeSIEMEventLogger();

}  // namespace tarvelon::app
