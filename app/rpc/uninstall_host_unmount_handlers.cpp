// PrepareForUninstall, GetHostnameInfo and UnmountVolume: what the agent service asks of the daemon
// around its own tasks. None of them reads the provider's state.

#include "app/rpc/service_provider.h"
#include "common/remediation/disk_image_remediator.h"
#include "platform/system_configuration/system_configuration.h"

namespace tarvelon::app {

namespace sc = platform::system_configuration;

grpc::Status ServiceProvider::PrepareForUninstall(grpc::ServerContext*,
                                                  const sysext_v1::PrepareForUninstallRequest* request,
                                                  sysext_v1::PrepareForUninstallResponse* response) {
    return forwardToHandler(response, [&] { return prepareForUninstall(*request); });
}

grpc::Status ServiceProvider::GetHostnameInfo(grpc::ServerContext*, const sysext_v1::GetHostnameInfoRequest* request,
                                              sysext_v1::GetHostnameInfoResponse* response) {
    return forwardToHandler(response, [&] { return getHostnameInfo(*request); });
}

grpc::Status ServiceProvider::UnmountVolume(grpc::ServerContext*, const sysext_v1::UnmountVolumeRequest* request,
                                            sysext_v1::UnmountVolumeResponse* response) {
    return forwardToHandler(response, [&] { return unmountVolume(*request); });
}

sysext_v1::PrepareForUninstallResponse ServiceProvider::prepareForUninstall(
    const sysext_v1::PrepareForUninstallRequest&) {
    logger().info("Daemon received request to prepare for uninstall");
    // A failed query fails the call.
    const auto properties = collaborators().extensionRequests->check();
    sysext_v1::PrepareForUninstallResponse response;
    if (!properties || !properties->isEnabled || properties->isAwaitingUserApproval) {
        logger().info("Extension is not installed, no action needed");
        response.set_success(true);
        return response;
    }
    logger().info("Disabling tamper protection for uninstall");
    try {
        collaborators().extensionConnection().setTamperProtectionUserStatus(
            common::TamperProtectionUserStatus::disabled);
    } catch (const std::exception& failure) {
        logger().error("Unable to disable tamper protection: %{public}@", failure);
        response.set_success(false);
        response.set_error(failureDescription(failure));
        return response;
    }
    logger().info("Successfully disabled tamper protection");
    response.set_success(true);
    return response;
}

sysext_v1::GetHostnameInfoResponse ServiceProvider::getHostnameInfo(const sysext_v1::GetHostnameInfoRequest&) {
    logger().info("Querying macOS hostname fields");
    sysext_v1::GetHostnameInfoResponse response;
    std::string failures;
    const auto query = [&](auto copyName, const std::string& callName, std::string* field) {
        auto name = copyName();
        const sc::SCError error = sc::SCCopyLastError();
        if (error.code != 0) {
            logger().error("Error calling " + callName + ": %{public}s", error.description);
            if (!failures.empty()) failures += "\n";
            failures += "Error calling " + callName + ": " + error.description;
            return;
        }
        *field = name.value_or("");
    };
    query(sc::SCDynamicStoreCopyComputerName, "SCDynamicStoreCopyComputerName", response.mutable_computer_name());
    query(sc::SCDynamicStoreCopyLocalHostName, "SCDynamicStoreCopyLocalHostName", response.mutable_local_hostname());
    response.set_error(failures);
    return response;
}

sysext_v1::UnmountVolumeResponse ServiceProvider::unmountVolume(const sysext_v1::UnmountVolumeRequest& request) {
    sysext_v1::UnmountVolumeResponse response;
    // A remediator of its own: concurrent requests never refuse each other.
    common::DiskImageRemediator remediator;
    common::DiskImageRemediationResults results;
    try {
        results = remediator.remediate(request.volume_path(), std::nullopt);
    } catch (const std::exception& failure) {
        response.set_error(common::remediationErrorText(failure));
        return response;
    }
    try {
        response.set_remediation_results(results.prettyPrintedJSON());
    } catch (const std::exception& failure) {
        response.set_error(failureDescription(failure));
    }
    return response;
}

}  // namespace tarvelon::app
