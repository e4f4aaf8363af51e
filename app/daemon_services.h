#pragma once

// The daemon's services beside its gRPC server: the SIEM feed and the setup wizard's XPC service
// (the extension updater has its own file). The SIEM feed only holds its place for now: it gathers
// and uploads nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/siem_log_gatherer.h"
#include "common/config/edr_config.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/xpc/client.h"
#include "platform/xpc/route.h"
#include "platform/xpc/server.h"

namespace tarvelon::app {

// Runs the SIEM gather and upload loops while the applied configuration enables them. Its
// construction registers "flush queued SIEM events" for SIGINT and SIGTERM.
class SIEMEventLogger : public std::enable_shared_from_this<SIEMEventLogger> {
public:
    // `xpcClient` makes a new client of the uploader for each upload.
    static std::shared_ptr<SIEMEventLogger> make(std::function<platform::xpc::Client()> xpcClient,
                                                 std::shared_ptr<SIEMLogGatherer> logGatherer,
                                                 std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator);

    // Takes the configuration the events beacon applies (none: the feed stops).
    void apply(const std::optional<common::EDRConfig>& config);
    std::optional<common::EDRConfig> config() const;
    // Writes the buffered events to the payload store.
    void flushQueuedEvents();

private:
    SIEMEventLogger(std::function<platform::xpc::Client()> xpcClient, std::shared_ptr<SIEMLogGatherer> logGatherer,
                    std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator);

    const std::function<platform::xpc::Client()> xpcClient_;
    const std::shared_ptr<SIEMLogGatherer> logGatherer_;
    const std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator_;
    mutable std::mutex mutex_;  // guards config_
    std::optional<common::EDRConfig> config_;
};

// The SIEM payload store ("siem_events" in the agent folder), its gatherer and logger.
std::shared_ptr<SIEMEventLogger> makeSIEMEventLogger();

// The setup wizard's service "com.tarvelon.DaemonXPCService", for clients of the daemon's team.
class PermissionsXPCServer {
public:
    static constexpr const char* kMachServiceName = "com.tarvelon.DaemonXPCService";

    // The daemon's own Full Disk Access.
    static const platform::xpc::Route<void, bool>& isAgentFullDiskAccessEnabled();

    static PermissionsXPCServer& shared();
    // Throws when the server cannot be made (no team identifier) or started.
    void start();

private:
    std::mutex mutex_;  // guards server_
    std::unique_ptr<platform::xpc::Server> server_;
};

}  // namespace tarvelon::app
