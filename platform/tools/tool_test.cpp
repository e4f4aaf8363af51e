#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tools/signature_report.h"
#include "platform/tools/tool_root.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::tools {
namespace {

TEST(ToolRoot, IsThePrefixBeforeTheToolsPath) {
    EXPECT_EQ(rootBefore("/tmp/r1/usr/bin/codesign", "/usr/bin/codesign"), "/tmp/r1");
    EXPECT_EQ(rootBefore("/usr/bin/codesign", "/usr/bin/codesign"), "");
    EXPECT_EQ(rootBefore("/build/platform/tools/codesign", "/usr/bin/codesign"), std::nullopt);
    EXPECT_EQ(rootBefore("/x/usr/bin/mycodesign", "/usr/bin/codesign"), std::nullopt);
    EXPECT_EQ(rootBefore("codesign", "/usr/bin/codesign"), std::nullopt);
}

TEST(SignatureReport, ListsAuthoritiesLeafFirstAtVerbosityTwo) {
    security::SigningInformation signature;
    signature.identifier = "com.example.tool";
    signature.teamIdentifier = "ABCDE12345";
    signature.authorities = {"Developer ID Application: Example Corp (ABCDE12345)",
                             "Developer ID Certification Authority", "Apple Root CA"};
    EXPECT_EQ(signatureReport("/opt/tool", false, signature, 2),
              "Executable=/opt/tool\n"
              "Identifier=com.example.tool\n"
              "Format=generic\n"
              "Authority=Developer ID Application: Example Corp (ABCDE12345)\n"
              "Authority=Developer ID Certification Authority\n"
              "Authority=Apple Root CA\n"
              "TeamIdentifier=ABCDE12345\n");

    signature.teamIdentifier.reset();
    EXPECT_EQ(signatureReport("/A.app/Contents/MacOS/A", true, signature, 1),
              "Executable=/A.app/Contents/MacOS/A\n"
              "Identifier=com.example.tool\n"
              "Format=app bundle with generic\n"
              "TeamIdentifier=not set\n");
}

TEST(CodesignVerify, ChecksInlineRequirementsAgainstTheSigningDatabase) {
    testing::TempRoot root;
    root.makeDirectory("/usr/bin");
    const std::string codesign = root("/usr/bin/codesign");
    ASSERT_EQ(::symlink(CODESIGN_STANDIN, codesign.c_str()), 0);
    const std::string signedTool = root.writeFile("/opt/tool", "#!/bin/sh\n");
    const std::string unsignedTool = root.writeFile("/opt/unsigned", "#!/bin/sh\n");
    security::SigningInformation signature;
    signature.identifier = "com.example.tool";
    signature.anchor = security::SigningInformation::Anchor::appleGeneric;
    signature.leafSubject = {{"OU", "ABCDE12345"}};
    signature.certificateFields = {{"1.2.840.113635.100.6.1.13"}, {"1.2.840.113635.100.6.2.6"}};
    security::SigningDatabase::write({{signedTool, signature}});

    const std::string developerID =
        "identifier \"com.example.tool\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
        "exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
        "\"ABCDE12345\"";
    const std::string failed = "test-requirement: code failed to satisfy specified code requirement(s)\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{"--verify", "-R", "=" + developerID, signedTool}, 0, ""},
        {{"--verify", "-R=" + developerID, signedTool}, 0, ""},
        {{"--verify", "-R", "=identifier \"com.example.other\"", signedTool}, 3, failed},
        {{"--verify", "-R", "=certificate 2[field.1.2.840.113635.100.6.2.6] exists", signedTool}, 3, failed},
        {{"--verify", "-R", "=anchor apple generic", unsignedTool},
         1,
         unsignedTool + ": code object is not signed at all\n"},
        {{"--verify", "-R", "=anchor apple generic", root("/opt/missing")},
         1,
         root("/opt/missing") + ": No such file or directory\n"},
        {{"--verify", "--verbose", signedTool},
         0,
         signedTool + ": valid on disk\n" + signedTool + ": satisfies its Designated Requirement\n"},
        {{"--verify", signedTool}, 0, ""},
        {{"--verify", "--verbose", unsignedTool}, 1, unsignedTool + ": code object is not signed at all\n"},
        {{"--verify", "-R", "=anchor", signedTool},
         1,
         "codesign: invalid or corrupted code requirement(s): unexpected end of requirement\n"},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), codesign);
        const auto result = testing::runProcess(arguments);
        EXPECT_EQ(result.exitStatus, c.status) << arguments[2];
        EXPECT_EQ(result.standardError, c.error) << arguments[2];
        EXPECT_EQ(result.standardOutput, "") << arguments[2];
    }

    // A requirement is only taken inline, and only when verifying.
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{codesign, "--verify", "-R", "/tmp/requirement", signedTool},
          {codesign, "-d", "-R=anchor apple", signedTool}}) {
        EXPECT_EQ(testing::runProcess(usage).exitStatus, 2) << usage[2];
    }
}

}  // namespace
}  // namespace tarvelon::platform::tools
