#include "vlib/codesigning/codesigning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/security/code_signing.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::vlib::codesigning {
namespace {

using namespace std::chrono_literals;
namespace security = platform::security;

TEST(CodeSigningReport, AuthoritiesInOrderAndTheTeamFromTheFirst) {
    struct Case {
        const char* report;
        CodeSigningInfo info;
    };
    const Case cases[] = {
        {"Executable=/x\nAuthority=Developer ID Application: Example Corp (ABCDE12345)\n"
         "Authority=Developer ID Certification Authority\nAuthority=Apple Root CA\nTeamIdentifier=ABCDE12345",
         {"ABCDE12345",
          {"Developer ID Application: Example Corp (ABCDE12345)", "Developer ID Certification Authority",
           "Apple Root CA"}}},
        {"Authority=Software Signing\nAuthority=Apple Code Signing Certification Authority\nAuthority=Apple Root CA",
         {"", {"Software Signing", "Apple Code Signing Certification Authority", "Apple Root CA"}}},
        {"Authority=Apple Development: someone (AB_DE12345)  ",
         {"AB_DE12345", {"Apple Development: someone (AB_DE12345)  "}}},
        {"Authority=Short (ABCDE1234)", {"", {"Short (ABCDE1234)"}}},
        {"Authority=Not last (ABCDE12345) here", {"", {"Not last (ABCDE12345) here"}}},
        {"Authority=Leaf\nAuthority=Root (ABCDE12345)", {"", {"Leaf", "Root (ABCDE12345)"}}},
        {"Executable=/x\nIdentifier=x\n  Authority=indented\nauthority=lower", {"", {}}},
        {"", {"", {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseCodeSigningReport(c.report), c.info) << c.report;
    }
}

TEST(CodeSigningReport, RunsCodesignWithAMinuteLimit) {
    command::FakeRunner runner;
    runner.script(std::string("Authority=Developer ID Application: Example Corp (ABCDE12345)"));
    const auto before = context::Clock::now();
    auto info = GetCodeSigningInfo("/Applications/Example.app", runner);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->DeveloperID, "ABCDE12345");
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command.String(), "codesign -d -vv /Applications/Example.app");
    ASSERT_TRUE(calls[0].deadline);
    EXPECT_GE(*calls[0].deadline, before + 60s);
    EXPECT_LE(*calls[0].deadline, context::Clock::now() + 60s);
}

// The codesign stand-in installed at <root>/usr/bin/codesign, first in PATH.
class CodesignTool : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDirectory("/usr/bin");
        ASSERT_EQ(::symlink(CODESIGN_STANDIN, root("/usr/bin/codesign").c_str()), 0);
        ::setenv("PATH", (root("/usr/bin") + ":/usr/bin:/bin").c_str(), 1);
    }

    std::string executable(const std::string& path) {
        const auto real = root.writeFile(path, "#!/bin/sh\n");
        EXPECT_EQ(::chmod(real.c_str(), 0755), 0);
        return real;
    }

    testing::TempRoot root;
};

TEST_F(CodesignTool, ReportsSignedFilesAndFailsForUnsignedOnes) {
    const auto developerTool = executable("/opt/example/tool");
    const auto systemTool = executable("/usr/libexec/systemtool");
    const auto unsignedTool = executable("/opt/example/unsigned");

    security::SigningInformation developer;
    developer.identifier = "com.example.tool";
    developer.teamIdentifier = "ABCDE12345";
    developer.anchor = security::SigningInformation::Anchor::appleGeneric;
    developer.authorities = {"Developer ID Application: Example Corp (ABCDE12345)",
                             "Developer ID Certification Authority", "Apple Root CA"};
    security::SigningInformation platformSigned;
    platformSigned.identifier = "com.apple.systemtool";
    platformSigned.anchor = security::SigningInformation::Anchor::apple;
    platformSigned.authorities = {"Software Signing", "Apple Code Signing Certification Authority", "Apple Root CA"};
    security::SigningDatabase::write({{developerTool, developer}, {systemTool, platformSigned}});

    auto developerInfo = GetCodeSigningInfo(developerTool);
    ASSERT_TRUE(developerInfo) << developerInfo.error();
    EXPECT_EQ(*developerInfo, (CodeSigningInfo{"ABCDE12345", developer.authorities}));

    auto systemInfo = GetCodeSigningInfo(systemTool);
    ASSERT_TRUE(systemInfo) << systemInfo.error();
    EXPECT_EQ(*systemInfo, (CodeSigningInfo{"", platformSigned.authorities}));

    auto unsignedInfo = GetCodeSigningInfo(unsignedTool);
    ASSERT_FALSE(unsignedInfo);
    EXPECT_EQ(unsignedInfo.error().text(), "unable to execute " + root("/usr/bin/codesign") + " -d -vv " +
                                               unsignedTool + ": exit status 1: " + unsignedTool +
                                               ": code object is not signed at all");
}

TEST_F(CodesignTool, ReportsAnApplicationBundleByItsExecutable) {
    root.writeFile("/Applications/Example.app/Contents/Info.plist",
                   R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Example</string></dict></plist>)");
    const auto inside = executable("/Applications/Example.app/Contents/MacOS/Example");
    security::SigningInformation signature;
    signature.identifier = "com.example.app";
    signature.teamIdentifier = "ZYXWV98765";
    signature.authorities = {"Developer ID Application: Example (ZYXWV98765)", "Apple Root CA"};
    security::SigningDatabase::write({{inside, signature}});

    auto info = GetCodeSigningInfo(root("/Applications/Example.app"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->DeveloperID, "ZYXWV98765");

    auto missing = GetCodeSigningInfo(root("/Applications/Missing.app"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("Missing.app: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tarvelon::vlib::codesigning
