#include "platform/system_extensions/system_extensions.h"

#include <algorithm>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::system_extensions {

namespace fnd = foundation;

namespace {

constexpr int kUnknownError = 1;
constexpr int kExtensionNotFound = 4;
constexpr int kRequestCanceled = 11;

}  // namespace

SystemExtensionError::SystemExtensionError(int code, const std::string& detail)
    : std::runtime_error("system extension error " + std::to_string(code) + ": " + detail), code_(code) {}

std::string SystemExtensionManager::defaultStatePath() {
    return fnd::rootedPath("/Library/SystemExtensions/state.json");
}

SystemExtensionManager::SystemExtensionManager(std::string statePath) : statePath_(std::move(statePath)) {}

SystemExtensionsState SystemExtensionManager::readState() const {
    std::string bytes;
    try {
        if (!fnd::fileExists(statePath_)) return {};
        bytes = fnd::readFile(statePath_);
    } catch (const std::exception& error) {
        throw SystemExtensionError(kUnknownError, error.what());
    }
    SystemExtensionsState state;
    try {
        state = fnd::decodeJSON<SystemExtensionsState>(bytes);
    } catch (const std::exception& error) {
        throw SystemExtensionError(kUnknownError, std::string("malformed state file: ") + error.what());
    }
    const auto& activation = state.policy.activation;
    if (activation != ActivationPolicy::complete && activation != ActivationPolicy::needsUserApproval &&
        activation != ActivationPolicy::fail) {
        throw SystemExtensionError(kUnknownError, "malformed state file: unknown activation policy " + activation);
    }
    return state;
}

void SystemExtensionManager::writeState(const SystemExtensionsState& state) const {
    try {
        fnd::createDirectories(fnd::parentPath(statePath_));
        fnd::writeFileAtomically(statePath_, fnd::encodeJSON(state));
    } catch (const std::exception& error) {
        throw SystemExtensionError(kUnknownError, error.what());
    }
}

std::vector<ExtensionCopy> SystemExtensionManager::properties(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    std::vector<ExtensionCopy> copies;
    for (const auto& copy : readState().extensions) {
        if (copy.identifier == identifier) copies.push_back(copy);
    }
    return copies;
}

ActivationResult SystemExtensionManager::activate(const std::string& identifier, const std::string& version,
                                                  const ReplacementDecision& decide) const {
    std::lock_guard lock(mutex_);
    SystemExtensionsState state = readState();
    auto& copies = state.extensions;
    const auto installed = std::find_if(copies.begin(), copies.end(), [&](const ExtensionCopy& copy) {
        return copy.identifier == identifier && !copy.uninstalling;
    });
    if (installed != copies.end() && decide && decide(*installed, version) == ReplacementAction::cancel) {
        throw SystemExtensionError(kRequestCanceled, "request canceled");
    }
    if (state.policy.activation == ActivationPolicy::fail) {
        throw SystemExtensionError(state.policy.errorCode, "activation refused");
    }

    const bool needsApproval = state.policy.activation == ActivationPolicy::needsUserApproval;
    ExtensionCopy copy{identifier, version, !needsApproval, needsApproval, false};
    if (installed != copies.end()) {
        *installed = std::move(copy);
    } else {
        copies.push_back(std::move(copy));
    }
    writeState(state);
    return needsApproval ? ActivationResult::needsUserApproval : ActivationResult::completed;
}

void SystemExtensionManager::deactivate(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    SystemExtensionsState state = readState();
    const auto removed =
        std::erase_if(state.extensions, [&](const ExtensionCopy& copy) { return copy.identifier == identifier; });
    if (removed == 0) throw SystemExtensionError(kExtensionNotFound, "extension not found");
    writeState(state);
}

}  // namespace tarvelon::platform::system_extensions
