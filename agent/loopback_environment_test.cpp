// Points every network target of the support library at this machine before any test of
// agent_tests runs: tests reach loopback only, never a public default.

#include <gtest/gtest.h>

#include "vlib/settings/settings.h"

namespace tarvelon::agent {
namespace {

class LoopbackSettings : public ::testing::Environment {
public:
    void SetUp() override {
        vlib::settings::Settings loopback;
        loopback.probeHostName = "localhost";
        loopback.publicResolverAddress = "127.0.0.1";
        loopback.errorReportingNotifyEndpoint = "http://127.0.0.1:9/";
        loopback.errorReportingSessionsEndpoint = "http://127.0.0.1:9/";
        loopback.portalAPIBaseURL = "https://127.0.0.1:9/api/v1";
        loopback.checkInURL = "https://127.0.0.1:9/phone_home";
        loopback.portalDomain = "localhost";
        loopback.makerWebURL = "https://127.0.0.1:9/";
        loopback.diagnoseProbeURLs.assign(20, "https://127.0.0.1:9/probe");
        loopback.diagnoseCertificateTestURL = "https://127.0.0.1:9/";
        loopback.diagnoseFingerprintsURL = "https://127.0.0.1:9/fingerprints.json";
        loopback.diagnoseTraceRouteHost = "127.0.0.1";
        vlib::settings::Configure(loopback);
    }
};

[[maybe_unused]] ::testing::Environment* const loopbackSettings =
    ::testing::AddGlobalTestEnvironment(new LoopbackSettings);

}  // namespace
}  // namespace tarvelon::agent
