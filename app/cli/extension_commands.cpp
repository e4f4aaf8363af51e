#include "app/cli/extension_commands.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>

#include "app/connection/daemon_connection.h"
#include "app/extension/extension_request_handler.h"
#include "app/extension/system_extension_requests.h"
#include "common/config/tamper_protection_status.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

namespace v1 = agent::darwin::v1;
using platform::oslog::Logger;

namespace {

constexpr const char* kSubsystem = "com.tarvelon.app";

// The root check comes before any other work, on the real user id.
bool refuseUnlessRoot() {
    if (::getuid() == 0) return false;
    std::cout << "This command must be run with root privileges" << std::endl;
    return true;
}

// The daemon's reply is dropped: scripts rely on the output and exit status staying the same
// whatever it says. A failure it reports is at least put on record.
void recordInstallReply(const Logger& logger, const v1::InstallSysextResponse& reply) {
    // On success the daemon puts an informational text in `error` too; only a failed install is one.
    const bool failed =
        reply.status() != v1::SYSEXT_STATUS_INSTALLED && reply.status() != v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL;
    if (failed && reply.has_error() && !reply.error().empty()) {
        logger.error("The daemon could not install the system extension: %{public}s", reply.error());
    }
}

void recordPreauthorizationReply(const Logger& logger, const v1::PreauthorizeNetworkFilterResponse& reply) {
    if (reply.has_error() && !reply.error().empty()) {
        logger.error("The daemon could not preauthorize the network filter: %{public}s", reply.error());
    }
}

bool isTamperProtectionEnabled() {
    return common::ExtensionConnection::forApplication().getTamperProtectionStatus().isEnabled();
}

}  // namespace

std::string_view caseName(CheckUninstallErrors error) {
    switch (error) {
        case CheckUninstallErrors::tamperProtectionActive:
            return "tamperProtectionActive";
    }
    return "unknown";
}

void runExtensionInstall(bool preauthorize) {
    if (refuseUnlessRoot()) return;
    const Logger logger(kSubsystem, "extensionctl");
    try {
        const auto connection = DaemonConnection::make(logger);
        std::cout << "Installing system extension. If prompted, please allow the extension in the \"Security\" "
                     "settings panel."
                  << std::endl;
        v1::InstallSysextRequest request;
        request.set_bundle_id("");
        request.set_preauthorize_network_filter(preauthorize);
        recordInstallReply(logger, connection->client().InstallSysext(request));
    } catch (const std::exception& error) {
        std::cout << "Error making request: " << error.what() << std::endl;
        throw;
    }
}

void runPreauthorizeNetworkFilter() {
    if (refuseUnlessRoot()) return;
    const Logger logger(kSubsystem, "cli");
    try {
        const auto connection = DaemonConnection::make(logger);
        std::cout << "Pre-authorizing network filter. Please click the \"Allow\" button in the dialog that appears.\n"
                     "If no dialog appears, it likely means authorization has already been granted."
                  << std::endl;
        recordPreauthorizationReply(
            logger, connection->client().PreauthorizeNetworkFilter(v1::PreauthorizeNetworkFilterRequest()));
    } catch (const std::exception& error) {
        std::cout << "Error making request: " << error.what() << std::endl;
        throw;
    }
}

void runTamperProtectionStatus() {
    bool enabled = false;
    try {
        enabled = isTamperProtectionEnabled();
    } catch (const std::exception& error) {
        std::cout << "Error checking tamper protection status: " << error.what() << std::endl;
        throw;
    }
    std::cout << "Tamper protection is " << (enabled ? "enabled" : "disabled") << std::endl;
}

void runCheckUninstall() {
    // An application bundle without an extension (or one without an identifier) fails the query.
    std::optional<ExtensionProperties> properties;
    bool queried = true;
    try {
        properties = SystemExtensionRequestHandler::shared()->check();
    } catch (const std::exception&) {
        queried = false;
    }
    if (!queried || !properties || !properties->isEnabled || properties->isAwaitingUserApproval) {
        std::cout << "Skipping check because system extension is not installed" << std::endl;
        return;
    }

    bool enabled = false;
    try {
        enabled = isTamperProtectionEnabled();
    } catch (const std::exception& error) {
        // An extension that cannot be asked does not block the removal.
        std::cout << "Error checking system extension status: " << error.what() << std::endl;
        return;
    }
    if (enabled) {
        std::cout << "Cannot uninstall the agent while tamper protection is active!" << std::endl;
        const auto error = CheckUninstallErrors::tamperProtectionActive;
        throw CheckUninstallError(error, std::string(caseName(error)));
    }
}

}  // namespace tarvelon::app
