#include "platform/security/code_signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::security {
namespace {

using Anchor = SigningInformation::Anchor;

SigningInformation developerID(std::string identifier, std::string team) {
    SigningInformation info;
    info.identifier = std::move(identifier);
    info.teamIdentifier = team;
    info.anchor = Anchor::appleGeneric;
    info.leafSubject = {{"OU", team}, {"CN", "Developer ID Application: Example (" + team + ")"}};
    info.authorities = {info.leafSubject["CN"], "Developer ID Certification Authority", "Apple Root CA"};
    info.certificateFields = {{"1.2.840.113635.100.6.1.13"}, {"1.2.840.113635.100.6.2.6"}};
    return info;
}

SigningInformation appleOwn(std::string identifier) {
    SigningInformation info;
    info.identifier = std::move(identifier);
    info.anchor = Anchor::apple;
    return info;
}

std::string ownExecutable() { return foundation::resolvingSymlinks("/proc/self/exe"); }

TEST(CodeRequirement, CompilesTheSupportedLanguage) {
    const char* valid[] = {
        "anchor apple",
        "anchor apple generic",
        "identifier \"com.example.app\"",
        "identifier = \"com.example.app\"",
        "identifier com.example.app",
        "certificate leaf[subject.OU] = \"ABCDE12345\"",
        "cert leaf[subject.CN] = \"Developer ID\"",
        "anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\"",
        "!(anchor apple or identifier \"x\") and !!identifier y",
        "  ( ( anchor apple ) )  ",
        "identifier \"quoted \\\"name\\\"\"",
        "certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
        "certificate 1[field.1.2.840.113635.100.6.2.6] exists and cert 0[subject.OU] = T",
    };
    for (const char* text : valid) {
        const auto result = CodeRequirement::create(text);
        EXPECT_EQ(result.status, errSecSuccess) << text << ": " << result.errorDetail;
        ASSERT_NE(result.requirement, nullptr) << text;
        EXPECT_EQ(result.requirement->text(), text);
    }
}

TEST(CodeRequirement, RejectsInvalidText) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "(";
    deep += "anchor apple";
    const std::string invalid[] = {
        "",
        "anchor",
        "anchor google",
        "identifier",
        "identifier and",
        "anchor apple and",
        "anchor apple or or anchor apple",
        "(anchor apple",
        "anchor apple)",
        "identifier \"unterminated",
        "certificate leaf[subject.OU]",
        "certificate leaf[subject.OU] \"T\"",
        "certificate root[subject.OU] = \"T\"",
        "certificate leaf[field.1.2.3] = \"T\"",
        "certificate leaf[field.1.2.3]",
        "certificate leaf[field.1..2] exists",
        "certificate leaf[field.x.1] exists",
        "certificate leaf[field.1] exists",
        "certificate -1[field.1.2] exists",
        "certificate 99[field.1.2] exists",
        "certificate 1[subject.OU] = \"T\"",
        "identifier exists",
        "info[CFBundleVersion] = \"1\"",
        "anchor apple; identifier x",
        deep,
    };
    for (const auto& text : invalid) {
        const auto result = CodeRequirement::create(text);
        EXPECT_EQ(result.status, errSecCSReqInvalid) << text;
        EXPECT_EQ(result.requirement, nullptr) << text;
        EXPECT_FALSE(result.errorDetail.empty()) << text;
    }
}

TEST(CodeRequirement, EvaluatesAgainstSignatures) {
    const auto team = developerID("com.example.app", "ABCDE12345");
    const auto apple = appleOwn("com.apple.curl");
    SigningInformation adHoc;
    adHoc.identifier = "com.example.app";
    struct Case {
        const char* requirement;
        bool team, apple, adHoc;
    };
    const Case cases[] = {
        {"anchor apple", false, true, false},
        {"anchor apple generic", true, true, false},
        {"identifier \"com.example.app\"", true, false, true},
        {"identifier \"COM.EXAMPLE.APP\"", false, false, false},
        {"certificate leaf[subject.OU] = \"ABCDE12345\"", true, false, false},
        {"certificate leaf[subject.O] = \"ABCDE12345\"", false, false, false},
        {"anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"", true, false, false},
        {"!anchor apple generic", false, false, true},
        {"anchor apple or identifier \"com.example.app\" and anchor apple generic", true, true, false},
        {"(anchor apple or identifier \"com.example.app\") and !anchor apple generic", false, false, true},
        {"!identifier x and !identifier y", true, true, true},
    };
    for (const auto& c : cases) {
        const auto compiled = CodeRequirement::create(c.requirement);
        ASSERT_NE(compiled.requirement, nullptr) << c.requirement;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(team), c.team) << c.requirement;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(apple), c.apple) << c.requirement;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(adHoc), c.adHoc) << c.requirement;
    }
}

TEST(CodeRequirement, MatchesCertificateFieldsByPosition) {
    constexpr const char* kApplication = "1.2.840.113635.100.6.1.13";
    constexpr const char* kIntermediate = "1.2.840.113635.100.6.2.6";
    const auto developer = developerID("com.example.app", "ABCDE12345");
    auto swapped = developer;
    swapped.certificateFields = {{kIntermediate}, {kApplication}};
    auto leafOnly = developer;
    leafOnly.certificateFields = {{"2.5.29.19", kApplication}};
    auto none = developer;
    none.certificateFields.clear();
    struct Case {
        std::string requirement;
        bool developer, swapped, leafOnly, none;
    };
    const Case cases[] = {
        {std::string("certificate leaf[field.") + kApplication + "] exists", true, false, true, false},
        {std::string("certificate 0[field.") + kApplication + "] exists", true, false, true, false},
        {std::string("certificate 1[field.") + kIntermediate + "] exists", true, false, false, false},
        {std::string("certificate 2[field.") + kIntermediate + "] exists", false, false, false, false},
        {std::string("certificate 1[field.") + kApplication + "] exists", false, true, false, false},
        {std::string("certificate leaf[field.1.2.840.113635.100.6.1] exists"), false, false, false, false},
        {std::string("!certificate leaf[field.") + kApplication + "] exists", false, true, false, true},
    };
    for (const auto& c : cases) {
        const auto compiled = CodeRequirement::create(c.requirement);
        ASSERT_NE(compiled.requirement, nullptr) << c.requirement << ": " << compiled.errorDetail;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(developer), c.developer) << c.requirement;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(swapped), c.swapped) << c.requirement;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(leafOnly), c.leafOnly) << c.requirement;
        EXPECT_EQ(compiled.requirement->isSatisfiedBy(none), c.none) << c.requirement;
    }
}

TEST(CodeRequirement, ValidityStatusesAndMessages) {
    const auto requirement = CodeRequirement::create("anchor apple generic").requirement;
    EXPECT_EQ(checkValidity({"/x", developerID("a", "T")}, *requirement), errSecSuccess);
    EXPECT_EQ(checkValidity({"/x", appleOwn("a")}, *requirement), errSecSuccess);
    EXPECT_EQ(checkValidity({"/x", SigningInformation{"a", {}, Anchor::none, {}, {}, {}, {}, {}}}, *requirement),
              errSecCSReqFailed);
    // Unsigned code fails even a requirement it would otherwise meet.
    const auto negated = CodeRequirement::create("!anchor apple").requirement;
    EXPECT_EQ(checkValidity({"/x", std::nullopt}, *negated), errSecCSUnsigned);

    EXPECT_EQ(copyErrorMessageString(errSecCSReqInvalid), "invalid or corrupted code requirement(s)");
    EXPECT_EQ(copyErrorMessageString(errSecCSReqFailed), "code failed to satisfy specified code requirement(s)");
    EXPECT_EQ(copyErrorMessageString(errSecCSUnsigned), "code object is not signed at all");
    EXPECT_EQ(copyErrorMessageString(errSecCSNoSuchCode), "host has no guest with the requested attributes");
    EXPECT_EQ(copyErrorMessageString(-12345), std::nullopt);
}

TEST(AuditToken, CarriesThePidInItsBytes) {
    const auto token = AuditToken::forProcess(4242);
    const auto bytes = token.bytes();
    ASSERT_EQ(bytes.size(), 32u);
    ASSERT_TRUE(AuditToken::fromBytes(bytes));
    EXPECT_EQ(AuditToken::fromBytes(bytes)->pid, 4242);
    EXPECT_FALSE(AuditToken::fromBytes(std::vector<std::uint8_t>(31)));
    EXPECT_FALSE(AuditToken::fromBytes(std::vector<std::uint8_t>(33)));
}

TEST(SigningDatabase, RoundTripsAndResolvesLinks) {
    testing::TempRoot root;
    const std::string executable = root.writeFile("/opt/app/bin/tool", "#!/bin/sh\n");
    ::symlink(executable.c_str(), root("/opt/app/tool").c_str());
    SigningDatabase::Entries entries{{root("/opt/app/tool"), developerID("com.example.tool", "T1")},
                                     {"/usr/bin/apple", appleOwn("com.apple.x")}};
    SigningDatabase::write(entries);
    EXPECT_EQ(SigningDatabase::defaultPath(), root("/var/db/tarvelon/codesign.json"));

    const auto read = SigningDatabase::read();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at(executable), developerID("com.example.tool", "T1"));
    EXPECT_EQ(read.at("/usr/bin/apple"), appleOwn("com.apple.x"));

    SystemCodeIdentityProvider provider;
    CodeIdentity code;
    ASSERT_EQ(provider.staticCodeForPath(root("/opt/app/tool"), code), errSecSuccess);
    EXPECT_EQ(code.path, executable);
    EXPECT_EQ(code.signature, developerID("com.example.tool", "T1"));
    EXPECT_EQ(provider.staticCodeForPath(root("/opt/app/missing"), code), errSecCSStaticCodeNotFound);
    const std::string other = root.writeFile("/opt/app/bin/other", "x");
    ASSERT_EQ(provider.staticCodeForPath(other, code), errSecSuccess);
    EXPECT_EQ(code.signature, std::nullopt);
}

TEST(SystemCodeIdentityProvider, IdentifiesRunningProcesses) {
    testing::TempRoot root;
    const std::string sleepPath = foundation::resolvingSymlinks("/bin/sleep");
    SigningDatabase::write(
        {{ownExecutable(), developerID("com.example.tests", "T1")}, {sleepPath, appleOwn("com.apple.sleep")}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(sleepPath.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child runs sleep once its /proc entry shows the new executable.
    SystemCodeIdentityProvider provider;
    CodeIdentity code;
    for (int i = 0; i < 2000; ++i) {
        if (provider.codeForProcess(child, code) == errSecSuccess && code.path == sleepPath) break;
        ::usleep(1000);
    }
    EXPECT_EQ(code.path, sleepPath);
    EXPECT_EQ(code.signature, appleOwn("com.apple.sleep"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(provider.codeForProcess(child, code), errSecCSNoSuchCode);

    ASSERT_EQ(provider.codeForAuditToken(AuditToken::forProcess(::getpid()).bytes(), code), errSecSuccess);
    EXPECT_EQ(code.path, ownExecutable());
    EXPECT_EQ(code.signature, developerID("com.example.tests", "T1"));
    EXPECT_EQ(provider.codeForAuditToken(std::vector<std::uint8_t>(8), code), errSecCSInvalidAttributeValues);
    EXPECT_EQ(provider.codeForProcess(0, code), errSecCSNoSuchCode);
    EXPECT_EQ(provider.codeForProcess(-1, code), errSecCSNoSuchCode);
}

// A process in a mount namespace of its own can run any file under a signed executable's path: the
// path that /proc shows is then not the file that runs, and the process must not pass as signed.
TEST(SystemCodeIdentityProvider, APathThatNamesAnotherFileIsUnsigned) {
    testing::TempRoot root;
    if (::access("/usr/bin/unshare", X_OK) != 0 || std::system("unshare -Urm true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespaces for this user";
    }
    const std::string sleepPath = foundation::resolvingSymlinks("/bin/sleep");
    const std::string signedPath = root.writeFile("/opt/app/signed", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(signedPath.c_str(), 0755), 0);
    SigningDatabase::write({{signedPath, developerID("com.example.signed", "T1")}});

    const std::string script = "mount --bind '" + sleepPath + "' '" + signedPath + "' && exec '" + signedPath + "' 30";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/usr/bin/unshare", "unshare", "-Urm", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    SystemCodeIdentityProvider provider;
    CodeIdentity code;
    for (int i = 0; i < 2000; ++i) {
        if (provider.codeForProcess(child, code) == errSecSuccess && code.path == signedPath) break;
        ::usleep(1000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(code.path, signedPath);
    EXPECT_EQ(code.signature, std::nullopt);
}

TEST(SystemCodeIdentityProvider, FollowsDatabaseChangesAndFailsClosed) {
    testing::TempRoot root;
    testing::LogCapture capture;
    SystemCodeIdentityProvider provider;
    CodeIdentity code;
    // No database: everything is unsigned.
    ASSERT_EQ(provider.codeForProcess(::getpid(), code), errSecSuccess);
    EXPECT_EQ(code.signature, std::nullopt);

    SigningDatabase::write({{ownExecutable(), developerID("first", "T1")}});
    provider.codeForProcess(::getpid(), code);
    EXPECT_EQ(code.signature->identifier, "first");
    SigningDatabase::write({{ownExecutable(), developerID("second", "T1")}});
    provider.codeForProcess(::getpid(), code);
    EXPECT_EQ(code.signature->identifier, "second");

    const std::string path = SigningDatabase::defaultPath();
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    provider.codeForProcess(::getpid(), code);
    EXPECT_EQ(code.signature, std::nullopt);

    foundation::writeFileAtomically(path, "{\"" + ownExecutable() + "\": {\"anchor\": \"apple\"}}");
    provider.codeForProcess(::getpid(), code);
    EXPECT_EQ(code.signature, std::nullopt);
    EXPECT_EQ(capture.messages("code-signing").size(), 2u);

    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    provider.codeForProcess(::getpid(), code);  // must not block on the FIFO
    EXPECT_EQ(code.signature, std::nullopt);
}

// Verdicts are remembered for one running executable (its path and file) under one database: a
// changed database, or a path that leads to another file than the one running, is judged anew.
TEST(SystemCodeIdentityProvider, RemembersVerdictsOnlyWhileTheyHold) {
    testing::TempRoot root;
    testing::LogCapture capture;
    SystemCodeIdentityProvider provider;
    const auto requirement =
        CodeRequirement::create("anchor apple generic and certificate leaf[subject.OU] = \"T1\"").requirement;
    const auto running = RunningExecutable::read(AT_FDCWD, "/proc/self");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->path, ownExecutable());
    std::string path;
    const auto check = [&](const RunningExecutable* executable) {
        return provider.checkProcess(::getpid(), executable, *requirement, path);
    };

    SigningDatabase::write({{ownExecutable(), developerID("tests", "T1")}});
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(check(nullptr), errSecSuccess);
        EXPECT_EQ(check(&*running), errSecSuccess);
    }
    EXPECT_EQ(path, ownExecutable());
    SigningDatabase::write({{ownExecutable(), developerID("tests", "T2")}});
    EXPECT_EQ(check(&*running), errSecCSReqFailed);
    SigningDatabase::write({});
    EXPECT_EQ(check(&*running), errSecCSUnsigned);
    SigningDatabase::write({{ownExecutable(), developerID("tests", "T1")}});
    EXPECT_EQ(check(&*running), errSecSuccess);

    // The signed path, but another file running (as in a mount namespace of its own): unsigned.
    struct stat other;
    ASSERT_EQ(::stat("/bin/sleep", &other), 0);
    RunningExecutable impostor = *running;
    impostor.device = other.st_dev;
    impostor.inode = other.st_ino;
    EXPECT_EQ(check(&impostor), errSecCSUnsigned);
    EXPECT_EQ(provider.checkProcess(999999999, nullptr, *requirement, path), errSecCSNoSuchCode);
}

}  // namespace
}  // namespace tarvelon::platform::security
