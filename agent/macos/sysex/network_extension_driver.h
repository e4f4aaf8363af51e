#pragma once

// The agent's host-isolation driver on macOS: wraps one daemon client, takes a snapshot of the
// host-isolation state when it is created (one status call), and offers the operations of the
// task types. The rules are opaque JSON bytes that travel between the portal and the daemon.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/macos/sysex/client.h"
#include "vlib/firewalldriver/firewalldriver.h"

namespace tarvelon::agent::sysex {

// The daemon's rules exactly as received: `MarshalJSON` gives the bytes ("null" when none),
// `Equals` compares bytes without any normalisation.
class NetworkExtensionRuleSet final : public vlib::firewalldriver::ComparableRuleSet {
public:
    NetworkExtensionRuleSet() = default;
    explicit NetworkExtensionRuleSet(std::string bytes) : json(std::move(bytes)) {}

    gostd::Result<std::string> MarshalJSON() const override;
    std::optional<gostd::Error> UnmarshalJSON(std::string_view bytes) override;
    bool Equals(const vlib::firewalldriver::RuleSet& other) const override;

private:
    std::string json;  // empty: none
};

// Makes the driver's client; replaceable so that another client can be substituted.
using ClientFactory = std::function<gostd::Result<std::unique_ptr<SystemExtensionClient>>()>;
// Installs a factory (an empty one restores `NewSystemExtensionClient` without options) and
// returns the previous one.
ClientFactory SetClientFactory(ClientFactory factory);

class NetworkExtensionDriver {
public:
    static constexpr const char* kName = "System Extension macOS Driver";

    ~NetworkExtensionDriver();
    NetworkExtensionDriver(const NetworkExtensionDriver&) = delete;
    NetworkExtensionDriver& operator=(const NetworkExtensionDriver&) = delete;

    // Closes the driver's client.
    std::optional<gostd::Error> Close();

    const std::string& Name() const { return name; }
    bool Enabled() const { return enabled; }
    bool CanConnect() const { return canConnect; }
    bool CanDns() const { return canDns; }
    // A copy of the rules the daemon reported at creation.
    std::shared_ptr<vlib::firewalldriver::ComparableRuleSet> Rules() const;

    std::optional<gostd::Error> IsolateWithRules(const vlib::firewalldriver::RuleSet& rules);
    // The rule set is not used: a release sends no rules.
    std::optional<gostd::Error> ReleaseWithRules(const vlib::firewalldriver::RuleSet& rules);
    std::optional<gostd::Error> InstallSysext(bool preauthorize);
    std::optional<gostd::Error> PreauthorizeNetworkFilter();
    std::optional<gostd::Error> EnableEDR();
    std::optional<gostd::Error> DisableEDR();
    std::optional<gostd::Error> PrepareForUninstall();

private:
    friend gostd::Result<std::unique_ptr<NetworkExtensionDriver>> NewNetworkExtensionDriver();
    NetworkExtensionDriver() = default;

    bool enabled = false;
    std::string name = kName;
    NetworkExtensionRuleSet rules;
    std::unique_ptr<SystemExtensionClient> client;
    bool canConnect = false;
    bool canDns = false;
};

// Creates the client through the factory and takes the snapshot with one status call. A failed
// status call closes the client and fails with "failed to connect to gRPC: <status error>".
gostd::Result<std::unique_ptr<NetworkExtensionDriver>> NewNetworkExtensionDriver();

// The one-line text form of an isolation status ("<nil>" for none), enumeration values by name.
std::string isolationStatusText(const v1::HostIsolationStatus* status);

}  // namespace tarvelon::agent::sysex
