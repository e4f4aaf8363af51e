#include "agent/host/firewall.h"

#include "agent/macos/sysex/network_extension_driver.h"
#include "platform/gostd/format.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/firewall/firewall.h"
#include "vlib/settings/settings.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

bool platformFirewall::equals(const Firewall* other) const {
    if (other == nullptr) return false;
    if (Rules && other->Rules) return Driver == other->Driver && Rules->Equals(*other->Rules);
    return !Rules && !other->Rules;
}

bool Firewall::Equals(const Firewall* other) const {
    if (other == nullptr) return false;
    return Enabled == other->Enabled && CanConnect == other->CanConnect && CanDns == other->CanDns &&
           platformFirewall::equals(other);
}

bool firewallsEqual(const Firewall* a, const Firewall* b) {
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    return a->Equals(b);
}

FirewallProbes FirewallProbes::system() {
    return FirewallProbes{[] { return vlib::firewall::CanConnect(); }, [] { return vlib::firewall::CanDns(); }};
}

Firewall GetFirewall(const FirewallProbes& probes) {
    Firewall record;
    record.CanConnect = probes.canConnect ? probes.canConnect() : false;
    record.CanDns = probes.canDns ? probes.canDns() : false;
    auto driver = sysex::NewNetworkExtensionDriver();
    if (!driver) {
        record.Errors.push_back(driver.error());
        return record;
    }
    static_cast<platformFirewall&>(record) = platformFirewall{};
    record.Driver = (*driver)->Name();
    record.Enabled = (*driver)->Enabled();
    record.Rules = (*driver)->Rules();
    record.CanConnect = (*driver)->CanConnect();
    record.CanDns = (*driver)->CanDns();
    (*driver)->Close();
    return record;
}

std::pair<bool, std::string> CheckPublicDNS(const vlib::context::Context& context) {
    const vlib::http::Resolver resolve = vlib::certpinning::FallbackResolver();
    auto addresses = resolve(vlib::settings::Get().portalDomain, &context);
    if (addresses) return {true, ""};
    const gostd::Error& error = addresses.error();
    // A lookup that its context ended is not a verdict on name resolution.
    const bool ended = error.is(gostd::Canceled()) || error.is(gostd::DeadlineExceeded());
    if (error.is(gostd::ErrorKind::dns) && !ended) {
        return {false, gostd::Sprintf("DNS resolution failed: %v", error)};
    }
    return {true, ""};
}

}  // namespace tarvelon::agent
