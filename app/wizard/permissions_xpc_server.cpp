#include "app/wizard/permissions_xpc_server.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/connection/daemon_connection.h"
#include "app/extension/system_extension_requests.h"
#include "app/wizard/permissions_loader.h"
#include "common/locations/shared_locations.h"
#include "common/permissions/full_disk_access.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/peer_requirement.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;
using InstallStatus = ExtensionInstallResult::InstallStatus;
using RegistrationState = SetupState::Agent::RegistrationState;

namespace {

constexpr const char* kExtensionBundleID = "com.tarvelon.sysext";

// The text a failure offers for display: the platform's generic text for errors without one.
std::string failureDescription(const std::exception& failure) {
    if (const auto* request = dynamic_cast<const RequestError*>(&failure)) return request->localizedDescription();
    if (const auto* connection = dynamic_cast<const DaemonConnection::Error*>(&failure)) {
        return connection->localizedDescription();
    }
    return failure.what();
}

RegistrationState registrationState(AgentRegistrationCheck check) {
    switch (check) {
        case AgentRegistrationCheck::registered:
            return RegistrationState::registered;
        case AgentRegistrationCheck::initializing:
            return RegistrationState::registering;
        case AgentRegistrationCheck::fileNotFound:
            return RegistrationState::notInstalled;
        case AgentRegistrationCheck::failed:
            break;
    }
    return RegistrationState::error;
}

}  // namespace

PermissionsXPCServer::Collaborators PermissionsXPCServer::Collaborators::forDaemon() {
    Collaborators collaborators;
    collaborators.configCheck = makeDaemonAgentConfigCheck();
    collaborators.catalog = []() -> const Catalog& { return PermissionsLoader::shared().catalog(); };
    collaborators.extensionRequests = SystemExtensionRequestHandler::shared();
    collaborators.extensionFullDiskAccess = [] {
        return common::ExtensionConnection::forApplication().checkFullDiskAccess();
    };
    collaborators.storedFilterStatus = [] { return common::Settings::shared().store().filterPreauthorizationStatus; };
    collaborators.daemonFullDiskAccess = [] { return common::hasFullDiskAccess(); };
    collaborators.mdmOverridesPath = common::mdmOverridesFile().path();
    return collaborators;
}

PermissionsXPCServer& PermissionsXPCServer::shared() {
    // Never destroyed: it serves for the life of the process.
    static PermissionsXPCServer* const server = new PermissionsXPCServer(Collaborators::forDaemon());
    return *server;
}

PermissionsXPCServer::PermissionsXPCServer(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      logger_(fnd::Bundle::main().bundleIdentifier().value_or(""), "permissions-xpc-server") {}

PermissionsXPCServer::~PermissionsXPCServer() { stop(); }

void PermissionsXPCServer::start() {
    std::lock_guard lock(serverMutex_);
    if (server_) return;
    platform::security::CodeIdentity self;
    const bool signedWithTeam =
        collaborators_.identities->codeForProcess(::getpid(), self) == platform::security::errSecSuccess &&
        self.signature && self.signature->teamIdentifier && !self.signature->teamIdentifier->empty();
    if (!signedWithTeam) throw std::runtime_error("This server does not have a team identifier");
    auto server = xpc::Server::forMachService(
        kMachServiceName, xpc::teamRequirement(*self.signature->teamIdentifier, *collaborators_.identities));

    // The transport runs every handler on a thread of its own, so the slow ones (the daemon's own
    // gRPC calls, the extension's route) never hold up the others.
    server->registerRoute(WizardToDaemon::installExtension(),
                          [this](const std::string& bundleID) { return installExtension(bundleID); });
    server->registerRoute(WizardToDaemon::requestContentFilterApproval(),
                          [this](const std::string& bundleID) { return requestContentFilterApproval(bundleID); });
    server->registerRoute(WizardToDaemon::currentAgentState(), [this] { return currentAgentState(); });
    server->registerRoute(WizardToDaemon::environmentState(), [this] { return environmentState(); });
    server->registerRoute(WizardToDaemon::wizardUsage(), [this](const WizardUsageData& data) { wizardUsage(data); });
    server->registerRoute(WizardToDaemon::isAgentFullDiskAccessEnabled(),
                          [this] { return isAgentFullDiskAccessEnabled(); });
    server->start();
    server_ = std::move(server);
}

void PermissionsXPCServer::stop() {
    std::unique_ptr<xpc::Server> server;
    {
        std::lock_guard lock(serverMutex_);
        server = std::move(server_);
    }
    if (server) server->stop();
}

ExtensionInstallResult PermissionsXPCServer::installExtension(const std::string& bundleID) const {
    const auto bundle = collaborators_.catalog().bundle(bundleID);
    if (!bundle) return {bundleID, InstallStatus::error, "Missing from catalog"};
    try {
        if (auto result = bundle->requestInstallation()) return std::move(*result);
        return {bundleID, InstallStatus::error, "Could not install extension"};
    } catch (const std::exception& failure) {
        return {kExtensionBundleID, InstallStatus::error, failureDescription(failure)};
    }
}

FilterApprovalStatus PermissionsXPCServer::requestContentFilterApproval(const std::string& bundleID) const {
    const auto bundle = collaborators_.catalog().bundle(bundleID);
    if (!bundle) return FilterApprovalStatus::unsupported();
    try {
        if (auto result = bundle->requestAuthorization()) return std::move(*result);
        return FilterApprovalStatus::error("Could not request extension approval");
    } catch (const std::exception& failure) {
        return FilterApprovalStatus::error(failureDescription(failure));
    }
}

SetupState::Agent PermissionsXPCServer::currentAgentState() const {
    logger_.info("Wizard is checking current agent/extension state");
    SetupState::Agent agent;
    {
        std::lock_guard lock(configCheckMutex_);
        agent.registrationState = registrationState(collaborators_.configCheck());
    }
    agent.isFullDiskAccessEnabled = collaborators_.daemonFullDiskAccess();
    try {
        probeExtensionState(agent.extensionState);
        logger_.info("Returning agent/extension state: %{public}s", agent.description());
    } catch (const std::exception& failure) {
        const std::string description = failureDescription(failure);
        logger_.error("Error checking system extension state: %{public}s", description);
        agent.lastError = description;
    }
    return agent;
}

void PermissionsXPCServer::probeExtensionState(SetupState::Agent::ExtensionState& state) const {
    const auto properties = collaborators_.extensionRequests->check();
    if (!properties) return;
    state.isInstalled = true;
    state.isApproved = !properties->isAwaitingUserApproval;
    if (properties->isAwaitingUserApproval) return;
    state.isFullDiskAccessEnabled = collaborators_.extensionFullDiskAccess();
    state.isNetworkFilterEnabled =
        collaborators_.storedFilterStatus() == common::FilterPreauthorizationStatus::approved;
}

SetupState::Environment PermissionsXPCServer::environmentState() const {
    SetupState::Environment environment;
    try {
        environment.isManaged = checkMDMOverrides();
    } catch (const std::exception& failure) {
        const std::string description = failureDescription(failure);
        logger_.error("Error checking for MDM overrides: %{public}s", description);
        environment.lastError = description;
    }
    return environment;
}

bool PermissionsXPCServer::checkMDMOverrides() const {
    logger_.info("Wizard is checking for Tarvelon MDM overrides");
    const std::string& path = collaborators_.mdmOverridesPath;
    if (!fnd::fileExists(path)) {
        logger_.info("MDMOverrides.plist does not exist");
        return false;
    }
    // readFile refuses anything but a regular file without waiting on it (a FIFO there must not
    // hang the wizard).
    const fnd::Value overrides = fnd::parsePropertyList(fnd::readFile(path));
    if (!overrides.isObject()) return false;
    std::string keys;
    for (const auto& [key, value] : overrides.asObject()) {
        if (!keys.empty()) keys += ", ";
        keys += key;
    }
    logger_.info("Top-level keys in MDMOverrides.plist: %{public}s", keys);
    for (const auto& [key, value] : overrides.asObject()) {
        if (key.starts_with("com.tarvelon.")) return true;
    }
    return false;
}

void PermissionsXPCServer::wizardUsage(const WizardUsageData& data) const { writeUsage(data); }

bool PermissionsXPCServer::isAgentFullDiskAccessEnabled() const { return collaborators_.daemonFullDiskAccess(); }

}  // namespace tarvelon::app
