#pragma once

// For the agent's portal tests: the loopback HTTPS test portal, with the agent's trust store and
// pin set to its chain, and a DNS stub as the fallback resolver that knows the chain's host name.

#include <map>
#include <string>

#include "testing/cert_chain.h"
#include "testing/dns_stub.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent::testsupport {

inline const testing::CertChain& portalChain() {
    static const testing::CertChain chain("Tarvelon Portal");
    return chain;
}

inline std::string pinOf(const testing::IssuedCertificate& certificate) {
    const auto digest = certificate.publicKeyDigest();
    return vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

class PortalEnvironment {
public:
    PortalEnvironment() : saved_(vlib::settings::Get()), portal(portalChain()) {
        vlib::settings::Settings changed = saved_;
        changed.trustedCertificates = root.writeFile("/trusted.pem", portalChain().rootPem());
        changed.pinnedFingerprint = pinOf(portalChain().intermediate());
        changed.publicResolverAddress = "127.0.0.1";
        changed.publicResolverDNSPort = dns.port();
        vlib::settings::Configure(changed);
    }
    ~PortalEnvironment() { vlib::settings::Configure(saved_); }
    PortalEnvironment(const PortalEnvironment&) = delete;
    PortalEnvironment& operator=(const PortalEnvironment&) = delete;

    // Pins a key that no certificate of the portal carries.
    void pinElsewhere() {
        static const testing::CertChain other("Tarvelon Elsewhere");
        vlib::settings::Settings changed = vlib::settings::Get();
        changed.pinnedFingerprint = pinOf(other.intermediate());
        vlib::settings::Configure(changed);
    }

private:
    vlib::settings::Settings saved_;

public:
    testing::TempRoot root;
    testing::DnsStub dns{std::map<std::string, std::string>{{testing::CertChain::kHostName, "127.0.0.1"}}};
    testing::TestPortal portal;
};

}  // namespace tarvelon::agent::testsupport
