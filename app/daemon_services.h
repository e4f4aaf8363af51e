#pragma once

// The daemon's services beside its gRPC server: the SIEM feed and the setup wizard's XPC service
// (the extension updater has its own file).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/siem_event_logger.h"
#include "app/siem_log_gatherer.h"
#include "app/wizard_messages.h"
#include "common/config/edr_config.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/xpc/client.h"
#include "platform/xpc/route.h"
#include "platform/xpc/server.h"

namespace tarvelon::app {

// The SIEM payload store ("siem_events" in the agent folder), its gatherer and logger.
std::shared_ptr<SIEMEventLogger> makeSIEMEventLogger();

// The setup wizard's service "com.tarvelon.DaemonXPCService", for clients of the daemon's team.
class PermissionsXPCServer {
public:
    static constexpr const char* kMachServiceName = WizardToDaemon::kMachServiceName;

    static PermissionsXPCServer& shared();
    // Throws when the server cannot be made (no team identifier) or started.
    void start();

private:
    std::mutex mutex_;  // guards server_
    std::unique_ptr<platform::xpc::Server> server_;
};

}  // namespace tarvelon::app
