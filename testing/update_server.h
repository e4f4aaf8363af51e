#pragma once

// For the tests of the update helper, the updater and the update routine: the loopback HTTPS test
// portal as the update server, with the trust store and the pin set to its chain, and every other
// network target on loopback.

#include <openssl/sha.h>

#include <string>

#include "testing/cert_chain.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::testing {

inline const testing::CertChain& serverChain() {
    static const testing::CertChain chain("Tarvelon Updates");
    return chain;
}

inline std::string hexOf(const std::uint8_t* bytes, std::size_t size) {
    return vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexOf(digest, sizeof digest);
}

class UpdateServer {
public:
    UpdateServer() : saved_(vlib::settings::Get()), portal(serverChain()) {
        vlib::settings::Settings changed = saved_;
        changed.trustedCertificates = trustedPem;
        const auto pin = serverChain().intermediate().publicKeyDigest();
        changed.pinnedFingerprint = hexOf(pin.data(), pin.size());
        changed.updateServerBaseURL = portal.updateServerURL();
        vlib::settings::Configure(changed);
    }
    ~UpdateServer() { vlib::settings::Configure(saved_); }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // The same values as a settings file for the helper's own process.
    std::string settingsJSON() const {
        const auto& s = vlib::settings::Get();
        return R"({"trustedCertificates": ")" + s.trustedCertificates + R"(", "pinnedFingerprint": ")" +
               s.pinnedFingerprint + R"(", "updateServerBaseURL": ")" + s.updateServerBaseURL +
               R"(", "errorReportingNotifyEndpoint": "http://127.0.0.1:9/",
                  "errorReportingSessionsEndpoint": "http://127.0.0.1:9/", "probeHostName": "localhost",
                  "portalAPIBaseURL": "https://127.0.0.1:9/api/v1", "checkInURL": "https://127.0.0.1:9/phone_home",
                  "publicResolverAddress": "127.0.0.1"})";
    }

private:
    vlib::settings::Settings saved_;

public:
    testing::TempRoot root;
    std::string trustedPem = root.writeFile("/trusted.pem", serverChain().rootPem());
    testing::TestPortal portal;
};

}  // namespace tarvelon::testing
