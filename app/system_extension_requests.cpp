#include "app/system_extension_requests.h"

#include <chrono>

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace sx = platform::system_extensions;

namespace {

constexpr int kRequestCanceled = 11;
constexpr auto kUpdateNoticeLead = std::chrono::seconds(2);

ExtensionProperties propertiesOf(const sx::ExtensionCopy& copy) {
    return ExtensionProperties{copy.enabled, copy.awaitingUserApproval, copy.version};
}

}  // namespace

SystemExtensionRequestHandler::SystemExtensionRequestHandler(
    std::shared_ptr<const sx::SystemExtensionManager> manager, Embedded embedded,
    std::function<common::ExtensionConnection()> extensionConnection, std::shared_ptr<const Clock> clock)
    : manager_(std::move(manager)),
      embedded_(std::move(embedded)),
      extensionConnection_(std::move(extensionConnection)),
      clock_(std::move(clock)) {}

std::optional<ExtensionProperties> SystemExtensionRequestHandler::check() const {
    std::lock_guard queue(queue_);
    try {
        for (const auto& copy : manager_->properties(embedded_.identifier)) {
            if (!copy.uninstalling) return propertiesOf(copy);
        }
        return std::nullopt;
    } catch (const sx::SystemExtensionError& error) {
        throw RequestError("status", error.code());
    }
}

InstallResult SystemExtensionRequestHandler::install() const {
    std::lock_guard queue(queue_);
    try {
        // A fresh activation: whatever is installed gives way to the embedded copy.
        const auto result = manager_->activate(
            embedded_.identifier, embedded_.shortVersion.value_or(""),
            [](const sx::ExtensionCopy&, const std::string&) { return sx::ReplacementAction::replace; });
        return result == sx::ActivationResult::completed ? InstallResult::installed : InstallResult::needsUserApproval;
    } catch (const sx::SystemExtensionError& error) {
        throw RequestError("install", error.code());
    }
}

UpdateResult SystemExtensionRequestHandler::update(const platform::oslog::Logger* logger) const {
    std::lock_guard queue(queue_);
    try {
        extensionConnection_().setExtensionUpdateInProgress(true);
    } catch (const std::exception& error) {
        // The extension may not be running; the update goes ahead.
        if (logger) logger->error("Unable to tell the extension about the update: %{public}@", error.what());
    }
    clock_->sleepFor(kUpdateNoticeLead, std::stop_token());

    bool declined = false;
    const auto decide = [&](const sx::ExtensionCopy& existing, const std::string& newVersion) {
        const std::string embedded = embedded_.shortVersion.value_or(existing.version);
        if (existing.version == embedded) {
            declined = true;
            return sx::ReplacementAction::cancel;
        }
        if (logger) {
            logger->info("Replacing extension version %{public}s with %{public}s", existing.version, newVersion);
        }
        return sx::ReplacementAction::replace;
    };
    try {
        const auto result = manager_->activate(embedded_.identifier, embedded_.shortVersion.value_or(""), decide);
        return result == sx::ActivationResult::completed ? UpdateResult::didUpdate : UpdateResult::awaitingUserApproval;
    } catch (const sx::SystemExtensionError& error) {
        if (declined && error.code() == kRequestCanceled) return UpdateResult::alreadyUpToDate;
        throw RequestError("update", error.code());
    }
}

void SystemExtensionRequestHandler::uninstall(const platform::oslog::Logger* logger) const {
    std::lock_guard queue(queue_);
    try {
        manager_->deactivate(embedded_.identifier);
        if (logger) logger->info("Extension %{public}s deactivated", embedded_.identifier);
    } catch (const sx::SystemExtensionError& error) {
        throw RequestError("uninstall", error.code());
    }
}

}  // namespace tarvelon::app
