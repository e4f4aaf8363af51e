#include "app/cli/status_command.h"

#include <unistd.h>

#include <exception>
#include <iostream>

#include "app/connection/daemon_connection.h"
#include "app/wizard/wizard_messages.h"
#include "common/config/agent_config.h"
#include "platform/foundation/json.h"
#include "platform/foundation/typed_error.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/client.h"
#include "platform/xpc/peer_requirement.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace v1 = agent::darwin::v1;

namespace {

std::string extensionStatusText(int status) {
    switch (status) {
        case v1::SYSEXT_STATUS_NOT_INSTALLED:
            return "notInstalled";
        case v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL:
            return "awaitingUserApproval";
        case v1::SYSEXT_STATUS_INSTALLED:
            return "installed";
        default:
            return "unknown";  // unspecified, error, and numbers the schema does not know
    }
}

std::string preauthorizationText(int status) {
    switch (status) {
        case v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_NOT_GRANTED:
            return "notGranted";
        case v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED:
            return "granted";
        case v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_ERROR:
            return "error";
        default:
            return "unknown";
    }
}

std::string hostIsolationText(const v1::CheckSysextStatusResponse& reply) {
    if (!reply.has_host_isolation_status()) return "unknown";
    switch (reply.host_isolation_status().host_isolation_activation_status()) {
        case v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED:
            return "notActivated";
        case v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED:
            return "activated";
        default:
            return "unknown";
    }
}

TarvelonStatus gatherStatus(const platform::oslog::Logger& logger) {
    if (!common::AgentConfig::configExists()) {
        throw fnd::UndescribedError<common::AgentConfig::Errors>(common::AgentConfig::Errors::configDoesNotExist,
                                                                 "configDoesNotExist", "Tarvelon.AgentConfig.Errors");
    }
    const common::AgentConfig config = common::AgentConfig::read();

    logger.info("Checking if the agent has Full Disk Access");
    const auto wizardService =
        platform::xpc::Client::forMachService(WizardToDaemon::kMachServiceName, platform::xpc::sameTeamRequirement());
    const bool agentFDA = wizardService.send(WizardToDaemon::isAgentFullDiskAccessEnabled());

    logger.info("Checking extension status");
    const auto connection = DaemonConnection::make(logger);
    // The reply's own `error` is not a failure of the call.
    const v1::CheckSysextStatusResponse reply = connection->client().CheckSysextStatus(v1::CheckSysextStatusRequest());
    return makeTarvelonStatus(config.agentVersion, agentFDA, reply);
}

}  // namespace

TarvelonStatus makeTarvelonStatus(std::string agentVersion, bool agentFDA, const v1::CheckSysextStatusResponse& reply) {
    TarvelonStatus status;
    status.agentVersion = std::move(agentVersion);
    status.agentFDA = agentFDA;
    status.extensionStatus = extensionStatusText(reply.status());
    status.extensionVersion = reply.has_version() ? reply.version() : std::string();
    const bool installed = status.extensionStatus == "installed";
    status.extensionFDA = installed && reply.full_disk_access_enabled();
    status.edrEnabled = installed && reply.edr_enabled();
    status.preauth = preauthorizationText(reply.network_filter_preauthorization_status());
    status.hostIsolation = hostIsolationText(reply);
    return status;
}

std::string statusText(const TarvelonStatus& status) {
    const auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
    std::string text;
    text += "Tarvelon Agent Version:         " + status.agentVersion + "\n";
    text += "Full Disk Access for Agent:     " + boolean(status.agentFDA) + "\n";
    text += "Extension Status:               " + status.extensionStatus + "\n";
    if (status.extensionStatus == "installed") {
        text += "System Extension version:       " + status.extensionVersion + "\n";
        text += "Full Disk Access for Extension: " + boolean(status.extensionFDA) + "\n";
        text += "EDR status:                     " + std::string(status.edrEnabled ? "enabled" : "disabled") + "\n";
    }
    text += "Preauthorization Status:        " + status.preauth + "\n";
    text += "Host Isolation Status:          " + status.hostIsolation + "\n";
    return text;
}

void runStatus(bool json, bool version) {
    if (::getuid() != 0) {
        std::cout << "This command must be run with root privileges" << std::endl;
        return;
    }
    const platform::oslog::Logger logger("com.tarvelon.app", "status");
    const platform::oslog::Logger cliLogger("com.tarvelon.app", "cli");
    TarvelonStatus status;
    try {
        status = gatherStatus(logger);
    } catch (const std::exception& error) {
        cliLogger.error("Error checking status: %{public}@", error);
        std::cout << "Error getting status: " << error.what() << std::endl;
        throw;
    }
    if (version) {
        std::cout << status.agentVersion << std::endl;
    } else if (json) {
        std::string encoded;
        try {
            encoded = fnd::encodeJSON(status);
        } catch (const std::exception& error) {
            cliLogger.error("Error encoding JSON: %{public}@", error);
            std::cout << "Error encoding JSON: " << error.what() << std::endl;
            return;
        }
        std::cout << encoded << std::endl;
    } else {
        std::cout << statusText(status);
        std::cout.flush();
    }
}

}  // namespace tarvelon::app
