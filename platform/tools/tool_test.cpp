#include <gtest/gtest.h>

#include "platform/tools/signature_report.h"
#include "platform/tools/tool_root.h"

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

}  // namespace
}  // namespace tarvelon::platform::tools
