#include "sysext/process/code_signing_helper.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace security = platform::security;
using Kind = CodeSigningHelperError::Kind;

TEST(CodeSigningHelper, SubjectFromSummary) {
    struct Case {
        std::string summary;
        SubjectOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"Developer ID Application: Example Corp (ABCDE12345)", std::string("Example Corp")},
        {"Apple Development: A (B) Name (TEAM)", std::string("A (B) Name")},  // last "("
        {"Developer ID Application: \t\u00a0 (TEAM)", std::string("")},       // blanks only: empty success
        {"Software Signing", CodeSigningHelperError{Kind::genericCodeSigningError, 0, "Software Signing"}},
        {"Kind: Name", CodeSigningHelperError{Kind::genericCodeSigningError, 0, "Kind: Name"}},
        {"(x) Kind: Name", CodeSigningHelperError{Kind::genericCodeSigningError, 0, "(x) Kind: Name"}},
        {"Kind:\nName\n(T)", std::string("\nName\n")},  // line breaks are kept
    };
    for (const auto& c : cases) EXPECT_EQ(CodeSigningHelper::subjectFromSummary(c.summary), c.outcome) << c.summary;

    EXPECT_EQ((CodeSigningHelperError{Kind::extractionError, -67068, {}}).description(), "Error with status: -67068");
    EXPECT_EQ((CodeSigningHelperError{Kind::genericCodeSigningError, 0, "Software Signing"}).description(),
              "Generic: Software Signing");
}

class CodeSigningHelperFiles : public ::testing::Test {
protected:
    CdHash hashOf(std::uint8_t b) {
        CdHash h;
        h.value.fill(b);
        return h;
    }
    security::SigningInformation signedWith(std::string summary, std::uint8_t hashByte) {
        security::SigningInformation info;
        info.identifier = "com.example.tool";
        info.certificateSummaries = {std::move(summary), "Developer ID Certification Authority"};
        info.cdHash = std::vector<std::uint8_t>(20, hashByte);
        return info;
    }

    testing::TempRoot root;
    std::string database = root("/var/db/tarvelon/codesign.json");
};

TEST_F(CodeSigningHelperFiles, ReadsTheLeafAndCachesByHashOnlyWhenTheFileMatches) {
    const std::string tool = root.writeFile("/bin/tool", "a");
    const std::string other = root.writeFile("/bin/other", "b");
    const std::string adhoc = root.writeFile("/bin/adhoc", "c");
    security::SigningInformation unsignedInfo;
    unsignedInfo.identifier = "adhoc";
    security::SigningDatabase::write({{tool, signedWith("Developer ID Application: Example Corp (TEAM)", 1)},
                                      {other, signedWith("Developer ID Application: Other Inc (OTHER)", 2)},
                                      {adhoc, unsignedInfo}},
                                     database);
    security::SystemCodeIdentityProvider provider(database);
    CodeSigningHelper helper(provider);

    EXPECT_EQ(helper.subjectName(tool, hashOf(1)), "Example Corp");
    // Same hash, another path: the cached outcome, the file is not read.
    EXPECT_EQ(helper.subjectName(other, hashOf(1)), "Example Corp");
    // The file's own hash differs from the message's: nothing, and nothing cached.
    EXPECT_EQ(helper.subjectName(other, hashOf(3)), std::nullopt);
    EXPECT_EQ(helper.cache().get(hashOf(3)), std::nullopt);
    // All-zero hash: never looked up nor cached.
    EXPECT_EQ(helper.subjectName(tool, hashOf(0)), std::nullopt);
    EXPECT_EQ(helper.cache().get(hashOf(0)), std::nullopt);
    // No certificates: status 0, cached as an error.
    EXPECT_EQ(helper.subjectName(adhoc, hashOf(4)), std::nullopt);
    EXPECT_EQ(helper.cache().get(hashOf(4)), SubjectOutcome(CodeSigningHelperError{Kind::extractionError, 0, {}}));
    // A missing file: the services' status.
    EXPECT_EQ(helper.subjectName(root("/bin/missing"), hashOf(5)), std::nullopt);
    EXPECT_EQ(helper.cache().get(hashOf(5)),
              SubjectOutcome(CodeSigningHelperError{Kind::extractionError, security::errSecCSStaticCodeNotFound, {}}));
    EXPECT_EQ(helper.readSubjectName(other), SubjectOutcome(std::string("Other Inc")));
    EXPECT_EQ(helper.cache().countLimit(), 5000u);
}

}  // namespace
}  // namespace tarvelon::sysext
