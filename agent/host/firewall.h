#pragma once

// Two small probes that surveys, tasks and the diagnosis share: the firewall snapshot (is host
// isolation on, which driver enforces it, its rules, can the machine connect and resolve names)
// and the public-DNS check (can names be resolved through the fixed public resolver).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/context/context.h"
#include "vlib/file/json/encoding.h"
#include "vlib/firewalldriver/firewalldriver.h"

namespace tarvelon::agent {

struct Firewall;

// The part of the snapshot that the isolation driver fills.
struct platformFirewall {
    std::string Driver;
    std::shared_ptr<vlib::firewalldriver::ComparableRuleSet> Rules;
    // Failures met while taking the snapshot; never serialised.
    std::vector<platform::gostd::Error> Errors;

    // Equal when both have rules with the same driver name and equal rules, or neither has rules.
    bool equals(const Firewall* other) const;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&platformFirewall::Driver, "driver", &platformFirewall::Rules, "rules");
    }
};

struct Firewall : platformFirewall {
    bool Enabled = false;
    bool CanDns = false;
    bool CanConnect = false;

    // None equals only none; otherwise the three flags and the platform parts must be equal.
    bool Equals(const Firewall* other) const;

    static constexpr auto jsonFields() {
        return vlib::json::fields(vlib::json::embed<platformFirewall>(), &Firewall::Enabled, "enabled",
                                  &Firewall::CanDns, "can_dns", &Firewall::CanConnect, "can_connect");
    }
};

// None equals only none.
bool firewallsEqual(const Firewall* a, const Firewall* b);

// The connectivity and name-resolution probes a snapshot starts from.
struct FirewallProbes {
    std::function<bool()> canConnect;
    std::function<bool()> canDns;
    // The library's probes on the settings' targets.
    static FirewallProbes system();
};

// Takes a snapshot through the network-extension driver; never fails: failures go into `Errors`.
Firewall GetFirewall(const FirewallProbes& probes = FirewallProbes::system());

// Resolves the settings' portal domain through the settings' public resolver (UDP, never the
// system's resolver). False with "DNS resolution failed: <error>" only for a name-resolution
// failure; true with an empty text on success and on every other failure (a cancelled context).
std::pair<bool, std::string> CheckPublicDNS(const vlib::context::Context& context);

}  // namespace tarvelon::agent
