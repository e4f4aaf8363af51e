#pragma once

// The daemon's service for the setup wizard and the `status` command, the Mach service
// "com.tarvelon.DaemonXPCService": it admits only peers signed by the daemon's own team, hands
// install and filter-approval requests to the catalogued bundles, reports the agent's and the
// extension's state and whether device management governs the agent, and records the wizard's
// usage reports. Every route but `wizardUsage` always replies: failures become reply values.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/extension/extension_request_handler.h"
#include "app/registration/agent_registration_check.h"
#include "app/wizard/permissions_catalog.h"
#include "app/wizard/setup_state.h"
#include "app/wizard/wizard_messages.h"
#include "common/config/network_filter_settings.h"
#include "platform/oslog/logger.h"
#include "platform/security/code_signing.h"
#include "platform/xpc/server.h"

namespace tarvelon::app {

class PermissionsXPCServer {
public:
    static constexpr const char* kMachServiceName = WizardToDaemon::kMachServiceName;

    // What the server asks of the rest of the daemon.
    struct Collaborators {
        // The enrolment-record check; the server calls it under a mutex of its own.
        AgentConfigCheck configCheck;
        // The catalog, made on first use (the process's permissions loader).
        std::function<const Catalog&()> catalog;
        // The system's view of the embedded extension.
        std::shared_ptr<const ExtensionRequestHandler> extensionRequests;
        // The extension's own Full Disk Access ("checkFullDiskAccess"); throws when it cannot be asked.
        std::function<bool()> extensionFullDiskAccess;
        std::function<common::FilterPreauthorizationStatus()> storedFilterStatus;
        // The daemon's own Full Disk Access.
        std::function<bool()> daemonFullDiskAccess;
        // "MDMOverrides.plist".
        std::string mdmOverridesPath;
        const platform::security::CodeIdentityProvider* identities = &platform::security::systemCodeIdentityProvider();

        static Collaborators forDaemon();
    };

    // The daemon's, made on first use; never destroyed.
    static PermissionsXPCServer& shared();

    explicit PermissionsXPCServer(Collaborators collaborators);
    ~PermissionsXPCServer();
    PermissionsXPCServer(const PermissionsXPCServer&) = delete;
    PermissionsXPCServer& operator=(const PermissionsXPCServer&) = delete;

    // Serves the six routes to peers of this process's team. Throws "This server does not have a
    // team identifier" without one (registering nothing), or the transport's failure to start.
    void start();
    // Stops serving (tests; the daemon serves until it exits).
    void stop();

    // The route handlers.
    ExtensionInstallResult installExtension(const std::string& bundleID) const;
    FilterApprovalStatus requestContentFilterApproval(const std::string& bundleID) const;
    SetupState::Agent currentAgentState() const;
    SetupState::Environment environmentState() const;
    // Throws the usage files' FileError, which the route returns as its failure.
    void wizardUsage(const WizardUsageData& data) const;
    bool isAgentFullDiskAccessEnabled() const;

    // Whether a top-level key of the overrides file begins with "com.tarvelon."; false without a file
    // or with another top level. Throws when the file cannot be read (a FIFO or device is refused at
    // once) or parsed.
    bool checkMDMOverrides() const;

private:
    // Fills the extension's flags; throws the first failure, keeping the flags set before it.
    void probeExtensionState(SetupState::Agent::ExtensionState& state) const;

    const Collaborators collaborators_;
    const platform::oslog::Logger logger_;
    // Serialises the enrolment check, whose cache is not safe for concurrent calls.
    mutable std::mutex configCheckMutex_;
    std::mutex serverMutex_;  // guards server_
    std::unique_ptr<platform::xpc::Server> server_;
};

}  // namespace tarvelon::app
