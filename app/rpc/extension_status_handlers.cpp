// CheckSysextStatus, InstallSysext and UninstallSysext: the state of the system extension embedded
// in the application bundle, its installation or update, and its removal. Every call asks the
// system; the daemon keeps no installation state of its own.

#include <chrono>

#include "app/extension/system_extension_requests.h"
#include "app/monitoring/events_beacon.h"
#include "app/rpc/service_provider.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
using common::FilterPreauthorizationStatus;

namespace {

constexpr auto kApprovalPollInterval = std::chrono::seconds(5);

sysext_v1::SysextStatus statusOf(const std::optional<ExtensionProperties>& properties) {
    if (!properties) return sysext_v1::SYSEXT_STATUS_NOT_INSTALLED;
    if (properties->isAwaitingUserApproval) return sysext_v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL;
    return sysext_v1::SYSEXT_STATUS_INSTALLED;
}

sysext_v1::NetworkFilterPreauthorizationStatus preauthorizationOf(FilterPreauthorizationStatus status) {
    switch (status) {
        case FilterPreauthorizationStatus::approved:
            return sysext_v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED;
        case FilterPreauthorizationStatus::failed:
            return sysext_v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_ERROR;
        case FilterPreauthorizationStatus::notRequested:
            break;
    }
    return sysext_v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_NOT_GRANTED;
}

// The text a failure offers for display.
std::string localizedDescription(const std::exception& failure) {
    if (const auto* request = dynamic_cast<const RequestError*>(&failure)) return request->localizedDescription();
    return ServiceProvider::failureDescription(failure);
}

}  // namespace

grpc::Status ServiceProvider::CheckSysextStatus(grpc::ServerContext*,
                                                const sysext_v1::CheckSysextStatusRequest* request,
                                                sysext_v1::CheckSysextStatusResponse* response) {
    return forwardToHandler(response, [&] { return checkSysextStatus(*request); });
}

grpc::Status ServiceProvider::InstallSysext(grpc::ServerContext*, const sysext_v1::InstallSysextRequest* request,
                                            sysext_v1::InstallSysextResponse* response) {
    return forwardToHandler(response, [&] { return installSysext(*request); });
}

grpc::Status ServiceProvider::UninstallSysext(grpc::ServerContext*, const sysext_v1::UninstallSysextRequest* request,
                                              sysext_v1::UninstallSysextResponse* response) {
    return forwardToHandler(response, [&] { return uninstallSysext(*request); });
}

std::optional<fnd::Bundle> ServiceProvider::systemExtensionBundle() const {
    return collaborators_.systemExtensionBundle ? collaborators_.systemExtensionBundle() : std::nullopt;
}

sysext_v1::CheckSysextStatusResponse ServiceProvider::checkSysextStatus(const sysext_v1::CheckSysextStatusRequest&) {
    logger().info("GRPC server received a sysext status check");
    logger().debug("Checking the actual installation status of the extension");

    sysext_v1::CheckSysextStatusResponse response;
    std::optional<ExtensionProperties> properties;
    std::string failureText;
    try {
        properties = collaborators_.extensionRequests->check();
        response.set_status(statusOf(properties));
    } catch (const std::exception& failure) {
        logger().error("Checking extension status returned an error: %{public}@", failure);
        response.set_status(sysext_v1::SYSEXT_STATUS_ERROR);
        failureText = localizedDescription(failure);
        if (failureText.empty()) failureText = "no message provided";
    }
    logger().info("Completed checking installation status, sending a reply");

    *response.mutable_host_isolation_status() = currentHostIsolationStatus();
    response.set_network_filter_preauthorization_status(
        preauthorizationOf(collaborators_.settings->store().filterPreauthorizationStatus));

    if (response.status() == sysext_v1::SYSEXT_STATUS_INSTALLED) {
        bool fullDiskAccess = false;
        try {
            fullDiskAccess = collaborators_.extensionConnection().checkFullDiskAccess();
        } catch (const std::exception& failure) {
            logger().error("Unable to check Full Disk Access for extension: %{public}@", failure);
        }
        bool tamperProtection = false;
        try {
            tamperProtection = collaborators_.extensionConnection().checkTamperProtection();
        } catch (const std::exception& failure) {
            logger().error("Unable to check Tamper Protection Status for extension: %{public}@", failure);
        }
        response.set_full_disk_access_enabled(fullDiskAccess);
        response.set_tamper_protection_enabled(tamperProtection);
        response.set_edr_enabled(fullDiskAccess && collaborators_.eventsBeacon->hasBeaconTask());
    }

    const auto bundle = systemExtensionBundle();
    response.set_bundle_id(bundle ? bundle->bundleIdentifier().value_or("") : "");
    response.set_version(properties ? properties->bundleShortVersion : "");
    response.set_error(failureText);
    return response;
}

sysext_v1::InstallSysextResponse ServiceProvider::installSysext(const sysext_v1::InstallSysextRequest& request) {
    sysext_v1::InstallSysextResponse response;
    response.set_bundle_id(request.bundle_id());
    const auto fail = [&response](const std::exception& failure) {
        response.set_status(sysext_v1::SYSEXT_STATUS_ERROR);
        response.set_error(localizedDescription(failure));
        return response;
    };
    const ExtensionRequestHandler& requests = *collaborators_.extensionRequests;

    std::optional<ExtensionProperties> properties;
    try {
        properties = requests.check();
    } catch (const std::exception& failure) {
        return fail(failure);
    }

    if (properties && !properties->isAwaitingUserApproval) {
        const std::string installed = properties->bundleShortVersion;
        const auto bundle = systemExtensionBundle();
        const std::string embedded = (bundle ? bundle->shortVersion() : std::nullopt).value_or(installed);
        response.set_status(sysext_v1::SYSEXT_STATUS_INSTALLED);
        if (installed == embedded) {
            response.set_error("extension is already installed and up-to-date");
            return response;
        }
        try {
            const UpdateResult result = requests.update(&logger());
            response.set_error("upgrading from " + installed + " to " + embedded + ": result was " +
                               std::string(rawValue(result)));
        } catch (const std::exception& failure) {
            return fail(failure);
        }
        return response;
    }

    InstallResult result;
    try {
        result = requests.install();
    } catch (const std::exception& failure) {
        return fail(failure);
    }
    if (result == InstallResult::installed || request.preauthorize_network_filter()) startPreauthorizationPoller();
    response.set_status(result == InstallResult::installed ? sysext_v1::SYSEXT_STATUS_INSTALLED
                                                           : sysext_v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
    response.set_error("");
    return response;
}

sysext_v1::UninstallSysextResponse ServiceProvider::uninstallSysext(const sysext_v1::UninstallSysextRequest& request) {
    sysext_v1::UninstallSysextResponse response;
    response.set_bundle_id(request.bundle_id());
    logger().info("Beginning uninstall");
    try {
        collaborators_.extensionRequests->uninstall(&logger());
        logger().info("Checking uninstall status");
        response.set_status(statusOf(collaborators_.extensionRequests->check()));
        response.set_error("");
    } catch (const std::exception& failure) {
        logger().error("Error uninstalling extension: %{public}@", failure);
        response.set_status(sysext_v1::SYSEXT_STATUS_NOT_INSTALLED);
        response.set_error(localizedDescription(failure));
    }
    return response;
}

void ServiceProvider::startPreauthorizationPoller() {
    {
        std::lock_guard lock(pollerMutex_);
        if (pollerRunning_) {
            // The running poller looks again before it ends, so this installation is not missed.
            pollerRecheck_ = true;
            return;
        }
        pollerRunning_ = true;
        pollerRecheck_ = false;
    }
    backgroundTasks_.start([this](std::stop_token stop) { preauthorizeWhenApproved(stop); });
}

void ServiceProvider::preauthorizeWhenApproved(std::stop_token stop) {
    // Whether the poller goes on after the extension was found gone; false ends it.
    const auto mayEnd = [this] {
        std::lock_guard lock(pollerMutex_);
        if (pollerRecheck_) {
            pollerRecheck_ = false;
            return false;
        }
        pollerRunning_ = false;
        return true;
    };

    logger().info("Waiting for extension to be approved so we can pre-authorize the network filter...");
    for (;;) {
        std::optional<ExtensionProperties> properties;
        try {
            properties = collaborators_.extensionRequests->check();
        } catch (const std::exception&) {
        }
        if (!properties) {
            if (mayEnd()) return;
            continue;
        }
        if (properties->isEnabled && !properties->isAwaitingUserApproval) {
            {
                // A call that arrives from here on starts a poller of its own.
                std::lock_guard lock(pollerMutex_);
                pollerRunning_ = false;
                pollerRecheck_ = false;
            }
            try {
                preauthorizeNetworkFilter();
            } catch (const std::exception& failure) {
                logger().info("Unable to request preauthorization: %{public}@", failure);
            }
            return;
        }
        if (!collaborators_.clock->sleepFor(kApprovalPollInterval, stop)) {
            std::lock_guard lock(pollerMutex_);
            pollerRunning_ = false;
            return;
        }
    }
}

}  // namespace tarvelon::app
