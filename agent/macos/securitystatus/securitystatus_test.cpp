#include "agent/macos/securitystatus/securitystatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/macos/plist/standin_tools_test.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::agent::securitystatus {
namespace {

namespace fnd = platform::foundation;
using namespace std::chrono_literals;
using tarvelon::testing::ErrorText;
using tarvelon::testing::FailsWith;
using ::testing::HasSubstr;

std::string plistWith(const char* key, fnd::Value value) {
    fnd::Value record = fnd::Value::object();
    record.set(key, std::move(value));
    return fnd::writePropertyList(record, fnd::PropertyListFormat::xml);
}

TEST(SecurityStatus, SipFromTheToolsSentence) {
    struct Case {
        const char* name;
        gostd::Result<std::string> output;
        std::optional<bool> enabled;
        const char* failure;
    };
    const Case cases[] = {
        {"enabled", std::string("System Integrity Protection status: enabled."), true, nullptr},
        {"disabled", std::string("System Integrity Protection status: disabled."), false, nullptr},
        {"sentence after other lines",
         std::string("Configuration:\n  Kext Signing: enabled\nSystem Integrity Protection status: disabled."), false,
         nullptr},
        {"unrecognised", std::string("System Integrity Protection status: unknown (Custom Configuration)."),
         std::nullopt, "unrecognized csrutil output for SIP status"},
        {"tool failed", tl::unexpected(gostd::Error("unable to execute /usr/bin/csrutil status: exit status 1")),
         std::nullopt,
         "unable to get csrutil output for SIP status: unable to execute /usr/bin/csrutil status: exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vlib::command::FakeRunner runner;
        runner.script(c.output);
        const auto before = vlib::context::Clock::now();
        auto enabled = getSIPStatus(runner);
        if (c.failure) {
            EXPECT_THAT(enabled, FailsWith(c.failure));
        } else {
            ASSERT_TRUE(enabled) << enabled.error();
            EXPECT_EQ(*enabled, *c.enabled);
        }
        const auto calls = runner.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].command.String(), "csrutil status");
        ASSERT_TRUE(calls[0].deadline);
        EXPECT_GE(*calls[0].deadline, before + 60s);
        EXPECT_LE(*calls[0].deadline, vlib::context::Clock::now() + 60s);
    }
}

TEST(SecurityStatus, AllThreeReadingsWithTheirValues) {
    testing::TempRoot root;
    root.writeFile(kXProtectMetaFile, plistWith("Version", 2192.0));
    root.writeFile(kXProtectRemediatorVersionFile, plistWith("CFBundleShortVersionString", "145"));
    vlib::command::FakeRunner runner;
    runner.script(std::string("System Integrity Protection status: enabled."));

    auto result = GetStatus(runner);
    EXPECT_FALSE(result.err) << *result.err;
    EXPECT_TRUE(result.status.SIPStatus);
    EXPECT_EQ(result.status.XProtectVersion, "2192");
    EXPECT_EQ(result.status.XProtectRemediatorVersion, "145");
    EXPECT_EQ(vlib::json::Marshal(result.status).value(),
              R"({"sip_status":true,"xprotect_version":"2192","xpr_version":"145"})");
}

// One reading failing never stops the others; every failure lands in the one accumulated error.
TEST(SecurityStatus, FailuresAccumulateAndTheOtherReadingsStillRun) {
    testing::TempRoot root;
    root.writeFile(kXProtectRemediatorVersionFile, plistWith("CFBundleShortVersionString", "145"));
    vlib::command::FakeRunner runner;
    runner.script(std::string("nothing useful"));
    root.writeFile(kXProtectMetaFile, plistWith("Version", 2192.0));

    auto one = GetStatus(runner);
    ASSERT_TRUE(one.err);
    EXPECT_THAT(*one.err, ErrorText("1 error occurred:\n\t* unrecognized csrutil output for SIP status\n\n"));
    EXPECT_EQ(one.status.XProtectVersion, "2192");
    EXPECT_EQ(one.status.XProtectRemediatorVersion, "145");

    // An integer is not the real number the meta file must hold; the remediator's list is gone.
    root.writeFile(kXProtectMetaFile, plistWith("Version", 2192));
    std::remove(root(kXProtectRemediatorVersionFile).c_str());
    runner.script(std::string("System Integrity Protection status: disabled."));
    auto two = GetStatus(runner);
    ASSERT_TRUE(two.err);
    EXPECT_THAT(*two.err, ErrorText("2 errors occurred:\n\t* unable to convert value 2192 for field Version\n\t* "
                                    "unable to open " +
                                    root(kXProtectRemediatorVersionFile) + ": no such file or directory\n\n"));
    EXPECT_FALSE(two.status.SIPStatus);
    EXPECT_EQ(two.status.XProtectVersion, "");
    EXPECT_EQ(two.status.XProtectRemediatorVersion, "");
}

TEST(SecurityStatus, FieldReadingFailures) {
    testing::TempRoot root;
    struct Case {
        const char* name;
        std::string bytes;
        ::testing::Matcher<const std::string&> real;
        ::testing::Matcher<const std::string&> text;
    };
    fnd::Value array = fnd::Value::array();
    array.asArray().push_back("Version");
    const Case cases[] = {
        {"missing key", plistWith("Other", 1.5), "no value found for field Version",
         "no value found for field Version"},
        {"text where a real is due", plistWith("Version", "12"), "unable to convert value 12 for field Version", ""},
        {"real where a text is due", plistWith("Version", 1.5), "", "unable to convert value 1.5 for field Version"},
        {"boolean", plistWith("Version", true), "unable to convert value true for field Version",
         "unable to convert value true for field Version"},
        {"top level not a dictionary", fnd::writePropertyList(array, fnd::PropertyListFormat::xml),
         HasSubstr("into a dictionary"), HasSubstr("into a dictionary")},
        {"not a property list", "{ not a plist", ::testing::Not(""), ::testing::Not("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = root.writeFile("/field.plist", c.bytes);
        auto real = readRealFieldFromPlist(path, "Version");
        auto text = readTextFieldFromPlist(path, "Version");
        if (real) {
            EXPECT_THAT("", c.real) << "read " << *real;
        } else {
            EXPECT_THAT(real.error().text(), c.real);
        }
        if (text) {
            EXPECT_THAT("", c.text) << "read " << *text;
        } else {
            EXPECT_THAT(text.error().text(), c.text);
        }
    }
}

class CsrutilStandin : public ::testing::Test {
protected:
    void SetUp() override { testing_support::installStandin(root, CSRUTIL_TOOL, "csrutil"); }
    testing::TempRoot root;
};

// Enabled when the kernel's lockdown selects a mode other than "none".
TEST_F(CsrutilStandin, ReadBackByTheParser) {
    struct Case {
        const char* lockdown;  // null: no lockdown file
        bool enabled;
    };
    const Case cases[] = {
        {nullptr, false},
        {"[none] integrity confidentiality\n", false},
        {"none [integrity] confidentiality\n", true},
        {"none integrity [confidentiality]\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lockdown ? c.lockdown : "no lockdown file");
        std::remove(root("/sys/kernel/security/lockdown").c_str());
        if (c.lockdown) root.writeFile("/sys/kernel/security/lockdown", c.lockdown);
        auto enabled = getSIPStatus(vlib::command::systemRunner());
        ASSERT_TRUE(enabled) << enabled.error();
        EXPECT_EQ(*enabled, c.enabled);
    }
}

}  // namespace
}  // namespace tarvelon::agent::securitystatus
