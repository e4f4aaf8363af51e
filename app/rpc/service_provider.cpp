#include "app/rpc/service_provider.h"

#include <chrono>

#include "platform/foundation/json.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;

ServiceProvider::ErrorsFailure ServiceProvider::error(Errors value) {
    return ErrorsFailure(value, "noAvailableEDRConfig", "Tarvelon.ServiceProvider.Errors");
}

ServiceProvider::IsolationFailure ServiceProvider::error(IsolationError value) {
    return IsolationFailure(value, "rulesAreEmpty", "Tarvelon.ServiceProvider.IsolationError");
}

namespace {

// The process's instances are static and never destroyed; shared pointers to them own nothing.
template <class T>
std::shared_ptr<T> unowned(T& instance) {
    return std::shared_ptr<T>(&instance, [](T*) {});
}

}  // namespace

void makeTextsUTF8(google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (field->type() == FieldDescriptor::TYPE_STRING) {
            // Only a changed text is set again: an unset optional text stays unset.
            if (field->is_repeated()) {
                for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
                    const std::string text = reflection->GetRepeatedString(message, field, j);
                    if (std::string fixed = fnd::replacingInvalidUTF8(text); fixed != text) {
                        reflection->SetRepeatedString(&message, field, j, std::move(fixed));
                    }
                }
            } else {
                const std::string text = reflection->GetString(message, field);
                if (std::string fixed = fnd::replacingInvalidUTF8(text); fixed != text) {
                    reflection->SetString(&message, field, std::move(fixed));
                }
            }
        } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
                    makeTextsUTF8(*reflection->MutableRepeatedMessage(&message, field, j));
                }
            } else if (reflection->HasField(message, field)) {
                makeTextsUTF8(*reflection->MutableMessage(&message, field));
            }
        }
    }
}

ServiceProvider::Collaborators ServiceProvider::Collaborators::forDaemon(
    std::shared_ptr<const ExtensionRequestHandler> extensionRequests, std::shared_ptr<EventsBeacon> eventsBeacon) {
    Collaborators collaborators;
    collaborators.settings = unowned(common::Settings::shared());
    collaborators.filterConfiguration = unowned(common::FilterConfiguration::shared());
    collaborators.extensionConnection = [] { return common::ExtensionConnection::forApplication(); };
    collaborators.extensionRequests = std::move(extensionRequests);
    collaborators.connectivityTest = std::make_shared<SystemConnectivityProbe>();
    collaborators.dnsTest = std::make_shared<SystemDNSProbe>();
    collaborators.probeTargets = ProbeTargets::read();
    collaborators.eventsBeacon = std::move(eventsBeacon);
    collaborators.velmoraClient = [] { return common::velmoraService(); };
    collaborators.clock = Clock::system();
    collaborators.systemExtensionBundle = [] {
        return common::DaemonToExtension::extensionBundle(platform::foundation::Bundle::main());
    };
    return collaborators;
}

ServiceProvider::ServiceProvider(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

ServiceProvider::~ServiceProvider() { backgroundTasks_.stopAll(); }

const platform::oslog::Logger& ServiceProvider::logger() {
    static const platform::oslog::Logger logger("com.tarvelon.app", "grpc-server");
    return logger;
}

ConnectivityStatus ServiceProvider::connectivityStatus(ProbeTimeout timeout) const {
    // The probes bound themselves; the grace only matters for one that does not, which must not
    // hold up the reply.
    constexpr auto grace = std::chrono::milliseconds(250);
    auto deadline = deadlineAfter(timeout);
    if (deadline) *deadline += grace;

    auto connect =
        runOnProbeThreads([probe = collaborators_.connectivityTest, host = collaborators_.probeTargets.connectivityHost,
                           timeout] { return probe->testConnectivity(host, timeout); });
    auto resolve =
        runOnProbeThreads([probe = collaborators_.dnsTest, hostname = collaborators_.probeTargets.dnsHostname,
                           timeout] { return probe->testDNS(hostname, timeout); });

    const auto resultOf = [&deadline](std::future<bool>& future) {
        if (!readyBy(future, deadline)) return false;
        try {
            return future.get();
        } catch (const std::exception&) {
            return false;
        }
    };
    ConnectivityStatus status;
    status.canConnect = resultOf(connect);
    status.canDNS = resultOf(resolve);
    return status;
}

sysext_v1::HostIsolationStatus ServiceProvider::currentHostIsolationStatus() const {
    const ConnectivityStatus connectivity = connectivityStatus(1);
    logger().info("currentHostIsolationStatus returned connectivity status: %{public}s",
                  std::string("(") + (connectivity.canConnect ? "true" : "false") + ", " +
                      (connectivity.canDNS ? "true" : "false") + ")");

    // One reading gives both the activation and the rules, so that they always agree.
    const common::HostIsolationCommand command = collaborators_.settings->store().hostIsolationCommand;
    const std::vector<common::Rule> noRules;
    const std::vector<common::Rule>* rules = command.rules() ? command.rules() : &noRules;

    sysext_v1::HostIsolationStatus status;
    status.set_host_isolation_activation_status(command.isIsolate()
                                                    ? sysext_v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED
                                                    : sysext_v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
    try {
        status.set_rules(fnd::encodeJSON(*rules));
    } catch (const std::exception&) {
        // No bytes at all, as the status never fails.
        status.clear_rules();
    }
    status.set_can_connect(connectivity.canConnect);
    status.set_can_dns(connectivity.canDNS);
    return status;
}

void ServiceProvider::announceHostIsolationCommand() const {
    collaborators_.extensionConnection().hostIsolationCommandChanged();
}

}  // namespace tarvelon::app
