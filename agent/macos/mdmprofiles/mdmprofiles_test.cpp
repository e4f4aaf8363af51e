#include "agent/macos/mdmprofiles/mdmprofiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/macos/plist/standin_tools_test.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::agent::mdmprofiles {
namespace {

using namespace std::chrono_literals;
using tarvelon::testing::ErrorText;

// Two profiles of the computer and one of a user, the last with a version that is no number.
constexpr const char* kListing =
    "_computerlevel[1] attribute: name: Wi-Fi\n"
    "_computerlevel[1] attribute: configurationDescription: (null)\n"
    "_computerlevel[1] attribute: installationDate: 2024-05-02 09:14:11 +0000\n"
    "_computerlevel[1] attribute: organization: Example Corp\n"
    "_computerlevel[1] attribute: profileIdentifier: com.example.wifi\n"
    "_computerlevel[1] attribute: profileUUID: 1A2B\n"
    "_computerlevel[1] attribute: removalDisallowed: true\n"
    "_computerlevel[1] attribute: installedByMDM: TRUE\n"
    "_computerlevel[1] attribute: containsComputerItems: TRUE\n"
    "_computerlevel[1] attribute: internaldata: FALSE\n"
    "_computerlevel[1] attribute: version: 3\n"
    "_computerlevel[1] payload count = 2\n"
    "_computerlevel[1]      payload[1] name = Office network\n"
    "_computerlevel[1]      payload[1] description = (null)\n"
    "_computerlevel[1]      payload[1] type     = com.apple.wifi.managed\n"
    "_computerlevel[1]      payload[2] name = Proxy\n"
    "_computerlevel[1]      payload[1] identifier = com.example.wifi.office\n"
    "_computerlevel[1]      payload[2] uuid = 9F8E\n"
    "_computerlevel[1]      payload[2] organization = Example Corp\n"
    "There are 2 system configuration profiles installed\n"
    "_computerlevel[2] attribute: name: Restrictions\n"
    "_computerlevel[2] attribute: removalDisallowed: TRUE\n"
    "alice[3] attribute: name: Broken\n"
    "alice[3] attribute: version: two\n"
    "alice[99999999999999999999] attribute: name: Dropped\n";

TEST(MdmProfiles, ProfilesWithPayloadsAndAnAccumulatedBadVersion) {
    auto result = parseProfiles(kListing);
    Profile wifi;
    wifi.Name = "Wi-Fi";
    wifi.InstallationDate = "2024-05-02 09:14:11 +0000";
    wifi.Organization = "Example Corp";
    wifi.ProfileIdentifier = "com.example.wifi";
    wifi.ProfileUUID = "1A2B";
    wifi.RemovalDisallowed = false;  // only "TRUE" counts
    wifi.InstalledByMDM = true;
    wifi.ContainsComputerItems = true;
    wifi.Version = 3;
    wifi.Payloads = {{"Office network", "", "com.apple.wifi.managed", "", "com.example.wifi.office", ""},
                     {"Proxy", "", "", "Example Corp", "", "9F8E"}};
    Profile restrictions;
    restrictions.Name = "Restrictions";
    restrictions.RemovalDisallowed = true;
    EXPECT_EQ(result.profiles, (std::vector<Profile>{wifi, restrictions}));
    ASSERT_TRUE(result.err);
    EXPECT_THAT(*result.err, ErrorText("1 error occurred:\n\t* strconv.Atoi: parsing \"two\": invalid syntax\n\n"));

    EXPECT_EQ(vlib::json::Marshal(restrictions).value(),
              R"({"name":"Restrictions","configurationDescription":"","installationDate":"","profileIdentifier":"",)"
              R"("profileType":"","profileUUID":"","organization":"","removalDisallowed":true,"version":0,)"
              R"("containsComputerItems":false,"installedByMDM":false,"internalData":false,"payloads":[]})");
}

TEST(MdmProfiles, LinesGroupedByTheirIndex) {
    const std::vector<std::string> lines = {"a[2] x",      "b[1]\ty", "no index",    "c[2]   z",
                                            "[3] no name", "d[x] w",  "e[1]no blank"};
    EXPECT_EQ(linesByIndexedPrefix(lines), (std::vector<std::vector<std::string>>{{"x", "z"}, {"y"}}));
}

TEST(MdmProfiles, ToolFailuresGiveEmptyResults) {
    vlib::command::FakeRunner runner;
    runner.script(
        tl::unexpected(gostd::Error("unable to execute /usr/bin/profiles list -all -verbose: exit status 1")));
    runner.script(tl::unexpected(gostd::Error("unable to execute /usr/bin/profiles status: signal: killed")));
    auto profiles = queryProfileAttributes(runner);
    EXPECT_TRUE(profiles.profiles.empty());
    ASSERT_TRUE(profiles.err);
    EXPECT_THAT(*profiles.err, ErrorText("unable to execute /usr/bin/profiles list -all -verbose: exit status 1"));
    auto enrollment = queryStatusAttributes(runner);
    EXPECT_EQ(enrollment.status, (MdmEnrollmentResult{"", "", ""}));
    ASSERT_TRUE(enrollment.err);

    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command.String(), "profiles list -all -verbose");
    EXPECT_EQ(calls[1].command.String(), "profiles status -type enrollment");
    for (const auto& call : calls) {
        ASSERT_TRUE(call.deadline);
        EXPECT_LE(*call.deadline, vlib::context::Clock::now() + 60s);
        EXPECT_GT(*call.deadline, vlib::context::Clock::now() + 50s);
    }
}

TEST(MdmProfiles, EnrollmentLines) {
    struct Case {
        const char* name;
        const char* output;
        MdmEnrollmentResult status;
    };
    const Case cases[] = {
        {"enrolled and approved",
         "Enrolled via DEP: Yes\nMDM enrollment: Yes (User Approved)\nMDM server: https://mdm.example.com/server \n",
         {"true", "true", "https://mdm.example.com/server"}},
        {"not enrolled", "Enrolled via DEP: No\nMDM enrollment: No", {"false", "false", ""}},
        {"no DEP line", "MDM enrollment: Yes", {"unknown", "true", ""}},
        {"neither word", "Enrolled via DEP: maybe\nMDM enrollment:", {"unknown", "unknown", ""}},
        {"later lines win", "MDM enrollment: No\nMDM enrollment: Yes", {"unknown", "true", ""}},
        {"no colon", "Enrolled via DEP Yes", {"unknown", "unknown", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseEnrollmentStatus(c.output), c.status);
    }
    EXPECT_EQ(vlib::json::Marshal(cases[0].status).value(),
              R"({"dep_enrollment":"true","user_approved":"true","server_url":"https://mdm.example.com/server"})");
}

TEST(MdmProfiles, ProfilesStandinReadBackAsAnUnmanagedMac) {
    testing::TempRoot root;
    testing_support::installStandin(root, PROFILES_TOOL, "profiles");
    auto profiles = queryProfileAttributes();
    EXPECT_TRUE(profiles.profiles.empty());
    EXPECT_FALSE(profiles.err) << *profiles.err;
    auto enrollment = queryStatusAttributes();
    EXPECT_FALSE(enrollment.err) << *enrollment.err;
    EXPECT_EQ(enrollment.status, (MdmEnrollmentResult{"false", "false", ""}));
}

}  // namespace
}  // namespace tarvelon::agent::mdmprofiles
