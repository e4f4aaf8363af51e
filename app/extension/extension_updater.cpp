#include "app/extension/extension_updater.h"

#include <utility>

#include "app/extension/system_extension_requests.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;

namespace {

constexpr int kShortRetryAttempts = 10;

std::string errorText(const std::exception& error) {
    if (const auto* request = dynamic_cast<const RequestError*>(&error)) return request->localizedDescription();
    return error.what();
}

std::string subsystem() { return fnd::Bundle::main().bundleIdentifier().value_or(""); }

}  // namespace

ExtensionUpdater& ExtensionUpdater::shared() {
    // Never destroyed: its thread may still wait when the process ends.
    static ExtensionUpdater* const updater = new ExtensionUpdater(Collaborators{
        SystemExtensionRequestHandler::shared(),
        &fnd::systemContinuousClock(),
        []() -> std::optional<std::string> {
            const auto extension = common::DaemonToExtension::extensionBundle(fnd::Bundle::main());
            return extension ? extension->shortVersion() : std::nullopt;
        },
        [](common::ErrorClass errorClass, const std::string& message, const std::string& file,
           const std::string& method,
           std::int64_t line) { common::Bugsnag::shared().reportError(errorClass, message, file, method, line); },
    });
    return *updater;
}

ExtensionUpdater::ExtensionUpdater(Collaborators collaborators)
    : collaborators_(std::move(collaborators)), logger_(subsystem(), "extension-updater") {}

void ExtensionUpdater::run(std::stop_token stop) {
    try {
        logger_.info("Checking status of installed extension");
        const auto status = getExtensionStatus(stop);
        if (!status) {
            logger_.info("Extension is not installed");
            return;
        }
        if (status->isAwaitingUserApproval) {
            logger_.info("Extension is not approved; will update once it is approved");
            waitForApproval(stop);
            return;
        }
        if (status->isEnabled) {
            logger_.info("Extension is already installed (version %{public}s); updating if needed",
                         status->bundleShortVersion);
            updateInstalledExtension(*status, stop);
        }
    } catch (const fnd::CancellationError&) {
        // Stopped at a wait: only tests and teardown stop the updater.
    }
}

std::optional<ExtensionProperties> ExtensionUpdater::getExtensionStatus(std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        try {
            return collaborators_.requests->check();
        } catch (const std::exception& error) {
            handleFailure(Step::status, attempt, error);
        }
        waitAfterFailure(attempt, stop);
        if (attempt == kAttempts) return std::nullopt;
    }
}

void ExtensionUpdater::updateInstalledExtension(const ExtensionProperties& currentStatus, std::stop_token stop) {
    const std::string fromVersion = currentStatus.bundleShortVersion;
    const std::string toVersion = embeddedVersionText();
    for (int attempt = 1;; ++attempt) {
        try {
            attemptUpdate();
            return;
        } catch (const std::exception& error) {
            handleFailure(Step::update, attempt, error, fromVersion, toVersion);
        }
        waitAfterFailure(attempt, stop);
        if (attempt == kAttempts) return;
    }
}

void ExtensionUpdater::attemptUpdate() {
    switch (collaborators_.requests->update(&logger_)) {
        case UpdateResult::didUpdate:
            logger_.info("Extension successfully updated to current version: %{public}s", embeddedVersionText());
            break;
        case UpdateResult::alreadyUpToDate:
            logger_.info("Extension is already up to date");
            break;
        case UpdateResult::awaitingUserApproval:
            logger_.info("Attempted to update extension, but it required user approval");
            break;
    }
}

void ExtensionUpdater::waitForApproval(std::stop_token stop) {
    for (;;) {
        logger_.info("Checking current extension status");
        std::optional<ExtensionProperties> status;
        try {
            status = collaborators_.requests->check();
        } catch (const std::exception&) {
            // Counts as gone: the poll has no retries and no reports.
        }
        if (!status) {
            logger_.info("Extension has been uninstalled, stopping update check");
            return;
        }
        if (status->isEnabled && !status->isAwaitingUserApproval) {
            logger_.info("User approved extension; updating to latest version if needed");
            updateInstalledExtension(*status, stop);
            return;
        }
        collaborators_.clock->sleep(fnd::ContinuousClock::seconds(kApprovalPollSeconds), stop);
    }
}

void ExtensionUpdater::handleFailure(Step step, int attempt, const std::exception& error,
                                     const std::string& fromVersion, const std::string& toVersion) const {
    const std::string text = errorText(error);
    std::string attemptText;
    if (attempt == 1) attemptText = "initial attempt";
    if (attempt == kAttempts) attemptText = "giving up after " + std::to_string(attempt) + " attempts";

    if (!attemptText.empty() && collaborators_.report) {
        if (step == Step::status) {
            collaborators_.report(common::ErrorClass::systemExtensionUpdateFailed,
                                  "Failed to get current system extension status (" + attemptText + "): " + text,
                                  __FILE__, "getExtensionStatus()", __LINE__);
        } else {
            collaborators_.report(common::ErrorClass::systemExtensionUpdateFailed,
                                  "Failed to update system extension from " + fromVersion + " to " + toVersion + " (" +
                                      attemptText + "): " + text,
                                  __FILE__, "updateInstalledExtension(currentStatus:)", __LINE__);
        }
    }

    const long attempts = attempt;
    if (step == Step::status) {
        logger_.error("Failed to get current system extension status (%ld attempts so far): %{public}s", attempts,
                      text);
    } else {
        logger_.error(
            "Failed to update system extension from %{public}s to %{public}s (%ld attempts so far): "
            "%{public}s",
            fromVersion, toVersion, attempts, text);
    }
}

void ExtensionUpdater::waitAfterFailure(int attempt, std::stop_token stop) const {
    const std::int64_t seconds = attempt <= kShortRetryAttempts ? kShortRetrySeconds : kLongRetrySeconds;
    collaborators_.clock->sleep(fnd::ContinuousClock::seconds(seconds), stop);
}

std::string ExtensionUpdater::embeddedVersionText() const {
    const auto version = collaborators_.embeddedShortVersion ? collaborators_.embeddedShortVersion() : std::nullopt;
    return version.value_or("<unknown>");
}

}  // namespace tarvelon::app
