// Points every network target of the library at this machine before any test of vlib_tests runs:
// CI allows loopback traffic only, and no test may reach a public default by accident.

#include <gtest/gtest.h>

#include "vlib/settings/settings.h"

namespace tarvelon::vlib::settings {
namespace {

class LoopbackSettings : public ::testing::Environment {
public:
    void SetUp() override {
        Settings loopback;
        loopback.probeHostName = "localhost";
        loopback.publicResolverAddress = "127.0.0.1";
        loopback.errorReportingNotifyEndpoint = "http://127.0.0.1:9/";
        loopback.errorReportingSessionsEndpoint = "http://127.0.0.1:9/";
        Configure(loopback);
    }
};

[[maybe_unused]] ::testing::Environment* const loopbackSettings =
    ::testing::AddGlobalTestEnvironment(new LoopbackSettings);

TEST(Settings, TestsSeeLoopbackTargetsOnly) {
    EXPECT_EQ(Get().probeHostName, "localhost");
    EXPECT_EQ(Get().publicResolverAddress, "127.0.0.1");
}

TEST(Settings, ReferencesStayValidAcrossConfigure) {
    const Settings& before = Get();
    Settings changed = before;
    changed.probeHostName = "localhost.";
    Configure(changed);
    EXPECT_EQ(before.probeHostName, "localhost");
    EXPECT_EQ(Get().probeHostName, "localhost.");
}

}  // namespace
}  // namespace tarvelon::vlib::settings
