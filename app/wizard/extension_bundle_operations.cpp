#include "app/wizard/extension_bundle_operations.h"

#include "app/connection/daemon_connection.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

namespace v1 = agent::darwin::v1;

namespace {

std::shared_ptr<DaemonConnection> connectToDaemon() {
    return DaemonConnection::make(platform::oslog::Logger("com.tarvelon.app", "extensionctl"));
}

}  // namespace

ExtensionInstallResult installViaDaemon() {
    const auto connection = connectToDaemon();
    const v1::InstallSysextRequest request;
    return ExtensionInstallResult(connection->client().InstallSysext(request));
}

FilterApprovalStatus preauthorizeViaDaemon() {
    const auto connection = connectToDaemon();
    const auto reply = connection->client().PreauthorizeNetworkFilter(v1::PreauthorizeNetworkFilterRequest());
    if (reply.has_error()) return FilterApprovalStatus::denied(reply.error());
    return FilterApprovalStatus::approved();
}

ApprovalStatus storedFilterApproval() { return storedFilterApproval(common::Settings::shared()); }

ApprovalStatus storedFilterApproval(const common::Settings& settings) {
    switch (settings.store().filterPreauthorizationStatus) {
        case common::FilterPreauthorizationStatus::approved:
            return ApprovalStatus::approved;
        case common::FilterPreauthorizationStatus::failed:
            return ApprovalStatus::declined;
        case common::FilterPreauthorizationStatus::notRequested:
            break;
    }
    return ApprovalStatus::needsApproval;
}

}  // namespace tarvelon::app
