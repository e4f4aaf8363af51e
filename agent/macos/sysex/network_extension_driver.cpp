#include "agent/macos/sysex/network_extension_driver.h"

#include <mutex>

#include "platform/gostd/format.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"

namespace tarvelon::agent::sysex {
namespace {

using gostd::Error;
using gostd::Result;
using gostd::Unexpected;

std::mutex factoryMutex;  // guards factoryValue
ClientFactory factoryValue;

ClientFactory currentFactory() {
    std::lock_guard lock(factoryMutex);
    if (factoryValue) return factoryValue;
    return [] { return NewSystemExtensionClient(); };
}

// A set, non-empty `error` of a reply is the failure, with exactly the daemon's text.
template <class Reply>
std::optional<Error> replyError(const Reply& reply) {
    if (reply.has_error() && !reply.error().empty()) return Error(reply.error());
    return std::nullopt;
}

template <class Reply>
std::optional<Error> outcome(const Result<Reply>& reply) {
    if (!reply) return reply.error();
    return replyError(*reply);
}

// An isolation or release reply: the transport failure, the daemon's text, or the activation the
// call must have left (anything else, a missing status included, fails with `format`).
template <class Reply>
std::optional<Error> expectActivation(const Result<Reply>& reply, v1::HostIsolationActivationStatus expected,
                                      std::string_view format) {
    if (!reply) return reply.error();
    if (auto failure = replyError(*reply)) return failure;
    const v1::HostIsolationStatus* status =
        reply->has_host_isolation_status() ? &reply->host_isolation_status() : nullptr;
    if (status && status->host_isolation_activation_status() == expected) return std::nullopt;
    return gostd::Errorf(format, isolationStatusText(status));
}

}  // namespace

Result<std::string> NetworkExtensionRuleSet::MarshalJSON() const { return json.empty() ? std::string("null") : json; }

std::optional<Error> NetworkExtensionRuleSet::UnmarshalJSON(std::string_view bytes) {
    json.assign(bytes);
    return std::nullopt;
}

bool NetworkExtensionRuleSet::Equals(const vlib::firewalldriver::RuleSet& other) const {
    auto bytes = other.MarshalJSON();
    return bytes && *bytes == json;
}

ClientFactory SetClientFactory(ClientFactory factory) {
    std::lock_guard lock(factoryMutex);
    ClientFactory previous = std::move(factoryValue);
    factoryValue = std::move(factory);
    return previous;
}

std::string isolationStatusText(const v1::HostIsolationStatus* status) {
    return status ? status->ShortDebugString() : std::string("<nil>");
}

Result<std::unique_ptr<NetworkExtensionDriver>> NewNetworkExtensionDriver() {
    std::unique_ptr<NetworkExtensionDriver> driver(new NetworkExtensionDriver());
    auto client = currentFactory()();
    if (!client) return Unexpected(client.error());
    driver->client = std::move(*client);
    SysextStatusResult status = driver->client->GetSysextStatus();
    if (status.err) {
        driver->client->Close();
        return Unexpected(gostd::Errorf("%w: %w", ErrConnect(), *status.err));
    }
    if (const auto& isolation = status.status.HostIsolationStatus) {
        driver->enabled =
            isolation->host_isolation_activation_status() == v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED;
        driver->canConnect = isolation->can_connect();
        driver->canDns = isolation->can_dns();
        driver->rules.UnmarshalJSON(isolation->rules());
    }
    return driver;
}

NetworkExtensionDriver::~NetworkExtensionDriver() = default;

std::optional<Error> NetworkExtensionDriver::Close() { return client ? client->Close() : std::nullopt; }

std::shared_ptr<vlib::firewalldriver::ComparableRuleSet> NetworkExtensionDriver::Rules() const {
    return std::make_shared<NetworkExtensionRuleSet>(rules);
}

std::optional<Error> NetworkExtensionDriver::IsolateWithRules(const vlib::firewalldriver::RuleSet& ruleSet) {
    auto bytes = ruleSet.MarshalJSON();
    if (!bytes) return gostd::Errorf("%w: %w", ErrIsolateHost(), bytes.error());
    return expectActivation(client->IsolateHost(*bytes), v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED,
                            "isolation response is not correct, received %s");
}

std::optional<Error> NetworkExtensionDriver::ReleaseWithRules(const vlib::firewalldriver::RuleSet&) {
    return expectActivation(client->ReleaseHost(), v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED,
                            "release response is not correct, received %s");
}

std::optional<Error> NetworkExtensionDriver::InstallSysext(bool preauthorize) {
    return outcome(client->InstallSysext(preauthorize));
}

std::optional<Error> NetworkExtensionDriver::PreauthorizeNetworkFilter() {
    return outcome(client->PreauthorizeNetworkFilter());
}

std::optional<Error> NetworkExtensionDriver::EnableEDR() { return outcome(client->EnableEDR()); }

std::optional<Error> NetworkExtensionDriver::DisableEDR() { return outcome(client->DisableEDR()); }

std::optional<Error> NetworkExtensionDriver::PrepareForUninstall() { return outcome(client->PrepareForUninstall()); }

}  // namespace tarvelon::agent::sysex
