// IsolateHost, ReleaseHost and PreauthorizeNetworkFilter: the daemon's half of containing the host.
// The daemon stores the command in the filter settings store (daemonconfig.json) and tells the
// system extension, whose content filter re-reads the store and enforces it.

#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <cerrno>

#include "app/rpc/service_provider.h"
#include "platform/foundation/json.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
using common::FilterPreauthorizationStatus;
using common::HostIsolationCommand;
using common::Settings;

namespace {

void store(Settings& settings, HostIsolationCommand command) {
    settings.perform([&](Settings::Store& store, const fnd::URL& url) {
        store.hostIsolationCommand = std::move(command);
        store.save(url);
    });
}

void store(Settings& settings, FilterPreauthorizationStatus status) {
    settings.perform([&](Settings::Store& store, const fnd::URL& url) {
        store.filterPreauthorizationStatus = status;
        store.save(url);
    });
}

// One line on the daemon's standard output, written at once so that lines of concurrent calls do
// not interleave.
void printLine(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

std::string textDump(const google::protobuf::Message& message) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(message, &text);
    return text;
}

}  // namespace

grpc::Status ServiceProvider::IsolateHost(grpc::ServerContext*, const sysext_v1::IsolateHostRequest* request,
                                          sysext_v1::IsolateHostResponse* response) {
    return forwardToHandler(response, [&] { return isolateHost(*request); });
}

grpc::Status ServiceProvider::ReleaseHost(grpc::ServerContext*, const sysext_v1::ReleaseHostRequest* request,
                                          sysext_v1::ReleaseHostResponse* response) {
    return forwardToHandler(response, [&] { return releaseHost(*request); });
}

grpc::Status ServiceProvider::PreauthorizeNetworkFilter(grpc::ServerContext*,
                                                        const sysext_v1::PreauthorizeNetworkFilterRequest* request,
                                                        sysext_v1::PreauthorizeNetworkFilterResponse* response) {
    return forwardToHandler(response, [&] { return preauthorizeNetworkFilter(*request); });
}

sysext_v1::IsolateHostResponse ServiceProvider::isolateHost(const sysext_v1::IsolateHostRequest& request) {
    Settings& settings = *collaborators_.settings;
    sysext_v1::IsolateHostResponse response;
    const sysext_v1::HostIsolationStatus before = currentHostIsolationStatus();
    if (settings.store().filterPreauthorizationStatus != FilterPreauthorizationStatus::approved) {
        *response.mutable_host_isolation_status() = before;
        response.set_error("preauthorization required to isolate host");
        return response;
    }

    logger().info("gRPC daemon received isolateHost request");
    // The dumps are built only when debug lines are kept: a request may carry megabytes of rules.
    const bool debugging = platform::oslog::isEnabled(platform::oslog::Level::debug);
    if (debugging) logger().debug("Request string consists of: %{public}s", textDump(request));
    logger().info("Attempting to parse rules");
    try {
        // The reader bounds nesting; the request itself is bounded by grpc++'s receive limit.
        auto rules = fnd::decodeJSON<std::vector<common::Rule>>(request.rules());
        if (rules.empty()) {
            logger().error("Received empty ruleset, failing isolation");
            throw error(IsolationError::rulesAreEmpty);
        }
        if (debugging) logger().debug("Output of all rules: %{public}s", fnd::encodeJSON(rules));
        store(settings, HostIsolationCommand::isolate(std::move(rules)));
        announceHostIsolationCommand();
    } catch (const std::exception& failure) {
        logger().error("Error in IsolateHost: %{public}@", failure);
        printLine(failure.what());
        *response.mutable_host_isolation_status() = currentHostIsolationStatus();
        response.set_error(failure.what());
        return response;
    }
    *response.mutable_host_isolation_status() = currentHostIsolationStatus();
    response.set_error("");
    return response;
}

sysext_v1::ReleaseHostResponse ServiceProvider::releaseHost(const sysext_v1::ReleaseHostRequest&) {
    logger().info("gRPC daemon received releaseHost request");
    store(*collaborators_.settings, HostIsolationCommand::release());
    std::string failureText;
    try {
        announceHostIsolationCommand();
    } catch (const std::exception& failure) {
        failureText = failure.what();
    }
    sysext_v1::ReleaseHostResponse response;
    *response.mutable_host_isolation_status() = currentHostIsolationStatus();
    response.set_error(failureText);
    return response;
}

sysext_v1::PreauthorizeNetworkFilterResponse ServiceProvider::preauthorizeNetworkFilter(
    const sysext_v1::PreauthorizeNetworkFilterRequest&) {
    sysext_v1::PreauthorizeNetworkFilterResponse response;
    const std::optional<ExtensionProperties> properties = collaborators_.extensionRequests->check();
    if (!properties) {
        response.set_error("extension is not installed");
        return response;
    }
    if (!properties->isEnabled || properties->isAwaitingUserApproval) {
        response.set_error("extension requires user approval");
        return response;
    }
    // The reply does not wait for the user's answer to the system's dialog: clients read the outcome
    // from CheckSysextStatus.
    backgroundTasks().start([this](std::stop_token stop) {
        if (stop.stop_requested()) return;
        try {
            preauthorizeNetworkFilter();
        } catch (const std::exception& failure) {
            logger().info("Could not preauthorize filter: %{public}@", failure);
        }
    });
    return response;
}

void ServiceProvider::preauthorizeNetworkFilter() {
    common::FilterConfiguration& filterConfiguration = *collaborators_.filterConfiguration;
    platform::network_extension::FilterManager& manager = filterConfiguration.filterManager();
    manager.loadFromPreferences();
    if (manager.isEnabled()) {
        store(*collaborators_.settings, FilterPreauthorizationStatus::approved);
        logger().debug("Requested preauthorization, but filter is already enabled");
        return;
    }
    logger().info("Preauthorizing network filter...");
    try {
        filterConfiguration.enable();
    } catch (const std::exception& failure) {
        logger().error("Unable to preauthorize network filter: %{public}@", failure);
        store(*collaborators_.settings, FilterPreauthorizationStatus::failed);
        throw;
    }
    logger().info("Preauthorization successful!");
    store(*collaborators_.settings, FilterPreauthorizationStatus::approved);
}

}  // namespace tarvelon::app
