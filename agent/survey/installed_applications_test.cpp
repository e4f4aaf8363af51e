#include "agent/survey/installed_applications.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/global/global.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::agent::survey {
namespace {

namespace fnd = platform::foundation;
using tarvelon::testing::FailsWith;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SHA-256 of "alpha" and "delta".
constexpr const char* kAlphaDigest = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
constexpr const char* kDeltaDigest = "4f4a9410ffcdf895c4adb880659e9b5c0dd1f23a30790684340b3eaacb045398";

fnd::Value infoList(std::initializer_list<std::pair<const char*, fnd::Value>> keys) {
    fnd::Value info = fnd::Value::object();
    for (const auto& [key, value] : keys) info.set(key, value);
    return info;
}

// Writes a bundle: its information list (binary or XML) and, when named, its executable.
void writeBundle(const testing::TempRoot& root, const std::string& bundle, const fnd::Value& info,
                 const std::string& executable = {}, const std::string& bytes = {},
                 fnd::PropertyListFormat format = fnd::PropertyListFormat::xml) {
    root.writeFile(bundle + "/Contents/Info.plist", fnd::writePropertyList(info, format));
    if (!executable.empty()) root.writeFile(bundle + "/Contents/MacOS/" + executable, bytes);
}

// Creates `levels` nested folders of 250-character names below `folder`, deeper than any path the
// system opens, by working relative to each level.
void makeTooDeep(const std::string& folder, int levels) {
    const std::string name(250, 'd');
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    ::close(at);
}

void removeTooDeep(const std::string& folder, int levels) {
    const std::string name(250, 'd');
    std::vector<int> chain{::open(folder.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i + 1 < levels; ++i) chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        ::unlinkat(*it, name.c_str(), AT_REMOVEDIR);
        ::close(*it);
    }
}

class InstalledApplications : public ::testing::Test {
protected:
    void SetUp() override {
        // The code-signing tool stands in: bundles named "Unsigned" fail as unsigned code does.
        runner.setHandler([](const vlib::command::Command& command) -> gostd::Result<std::string> {
            const std::string& path = command.args.back();
            if (path.find("Unsigned") != std::string::npos) {
                return tl::unexpected(gostd::Error("unable to execute codesign -d -vv " + path + ": exit status 1"));
            }
            return std::string("Executable=" + path + "\nAuthority=Developer ID Application: Example (ABCDE12345)");
        });
        global::SetProcessingPause(std::chrono::milliseconds(225));
    }

    std::string apps() const { return root("/Applications"); }

    testing::TempRoot root;
    vlib::command::FakeRunner runner;
    vlib::context::FakeSleeper sleeper;
};

TEST_F(InstalledApplications, WalksTheTreeInNameOrder) {
    writeBundle(root, "/Applications/Alpha.app",
                infoList({{"CFBundleExecutable", "Alpha"},
                          {"CFBundleDisplayName", "Alpha Editor"},
                          {"CFBundleIdentifier", "com.example.alpha"},
                          {"CFBundleShortVersionString", "2.1"}}),
                "Alpha", "alpha", fnd::PropertyListFormat::binary);
    // Never visited: a bundle inside a bundle.
    writeBundle(root, "/Applications/Alpha.app/Contents/Helper.app", infoList({{"CFBundleExecutable", "Helper"}}),
                "Helper", "helper");
    // A link to a bundle is skipped.
    ASSERT_EQ(::symlink(root("/Applications/Alpha.app").c_str(), root("/Applications/Alias.app").c_str()), 0);
    // A number where a text is due keeps the bundle with the marker; no display name stays empty.
    writeBundle(root, "/Applications/Beta.app",
                infoList({{"CFBundleExecutable", "Beta"}, {"CFBundleDisplayName", 42}, {"CFBundleIdentifier", true}}),
                "Beta", "alpha");
    // No executable name: left out with a warning.
    writeBundle(root, "/Applications/Charlie.app", infoList({{"CFBundleDisplayName", "Charlie"}}));
    // Nested plain folders at any depth.
    writeBundle(root, "/Applications/Tools/More/Delta.app", infoList({{"CFBundleExecutable", "Delta"}}), "Delta",
                "delta");
    // An upper-case suffix is an ordinary folder, walked.
    writeBundle(root, "/Applications/Upper.APP/Echo.app", infoList({{"CFBundleExecutable", "Echo"}}), "Echo", "alpha");
    // An empty executable digests nothing: dropped.
    writeBundle(root, "/Applications/Foxtrot.app", infoList({{"CFBundleExecutable", "Foxtrot"}}), "Foxtrot", "");
    // Failing code signing still lists the bundle, without an identity.
    writeBundle(root, "/Applications/Unsigned.app", infoList({{"CFBundleExecutable", "Golf"}}), "Golf", "alpha");
    // A path where a name is due would digest a file outside the bundle.
    root.writeFile("/secret", "alpha");
    writeBundle(root, "/Applications/Hotel.app", infoList({{"CFBundleExecutable", "../../../../secret"}}));
    root.writeFile("/Applications/readme.txt", "not an application");

    vlib::log::fakes::LogCapture log;
    auto found = getInstalledApplications(apps(), runner, sleeper);
    ASSERT_TRUE(found) << found.error();

    const std::vector<std::string> authority = {"Developer ID Application: Example (ABCDE12345)"};
    ApplicationT alpha;
    alpha.DeveloperID = "ABCDE12345";
    alpha.CodeSigningAuthority = authority;
    alpha.DisplayName = "Alpha Editor";
    alpha.ShortVersion = "2.1";
    alpha.BundlePath = apps() + "/Alpha.app";
    alpha.BundleExecutablePath = "Alpha";
    alpha.BundleExecutableSha256Path = kAlphaDigest;
    alpha.BundleIdentifier = "com.example.alpha";
    ApplicationT beta = alpha;
    beta.DisplayName = kNonStringValue;
    beta.ShortVersion = "";
    beta.BundlePath = apps() + "/Beta.app";
    beta.BundleExecutablePath = "Beta";
    beta.BundleIdentifier = kNonStringValue;
    ApplicationT delta;
    delta.DeveloperID = "ABCDE12345";
    delta.CodeSigningAuthority = authority;
    delta.BundlePath = apps() + "/Tools/More/Delta.app";
    delta.BundleExecutablePath = "Delta";
    delta.BundleExecutableSha256Path = kDeltaDigest;
    ApplicationT unsignedApp;
    unsignedApp.BundlePath = apps() + "/Unsigned.app";
    unsignedApp.BundleExecutablePath = "Golf";
    unsignedApp.BundleExecutableSha256Path = kAlphaDigest;
    ApplicationT echo = delta;
    echo.BundlePath = apps() + "/Upper.APP/Echo.app";
    echo.BundleExecutablePath = "Echo";
    echo.BundleExecutableSha256Path = kAlphaDigest;
    ASSERT_EQ(*found, (std::vector<ApplicationT>{alpha, beta, delta, unsignedApp, echo}));
    EXPECT_EQ(sleeper.pauses().size(), 5u);

    const auto entries = log.entries();
    EXPECT_THAT(entries, Contains("warn unable to retrieve application info for " + apps() +
                                  "/Charlie.app: no value for CFBundleExecutable found in plist"));
    EXPECT_THAT(entries, Contains(StartsWith("warn unable to retrieve application info for " + apps() +
                                             "/Foxtrot.app: computeFileHashes did not hash any bytes")));
    EXPECT_THAT(entries, Contains(HasSubstr("/Hotel.app: invalid CFBundleExecutable")));
    EXPECT_THAT(entries, Contains("warn unable to check code signing for " + apps() +
                                  "/Unsigned.app: unable to execute codesign -d -vv " + apps() +
                                  "/Unsigned.app: exit status 1"));
    EXPECT_THAT(entries, Contains("debug retrieving installed applications for " + apps() + "/Tools/More"));
    for (const auto& call : runner.calls()) EXPECT_EQ(call.command.args.back().find("Helper"), std::string::npos);

    EXPECT_EQ(vlib::json::Marshal(delta).value(),
              std::string(R"({"display_name":"","short_version":"","bundle_path":")") + delta.BundlePath +
                  R"(","bundle_executable_path":"Delta","bundle_executable_sha256_path":")" + kDeltaDigest +
                  R"(","bundle_identifier":"","developer_id":"ABCDE12345",)"
                  R"x("codesigning_authority":["Developer ID Application: Example (ABCDE12345)"]})x");
}

TEST_F(InstalledApplications, AFolderThatCannotBeListedIsSkippedAndItsSiblingsKept) {
    root.makeDirectory("/Applications/Deep");
    makeTooDeep(apps() + "/Deep", 20);
    writeBundle(root, "/Applications/Zulu.app", infoList({{"CFBundleExecutable", "Zulu"}}), "Zulu", "alpha");

    vlib::log::fakes::LogCapture log;
    auto found = getInstalledApplications(apps(), runner, sleeper);
    removeTooDeep(apps() + "/Deep", 20);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().BundlePath, apps() + "/Zulu.app");
    EXPECT_THAT(log.entries(), Contains(AllOf(StartsWith("warn unable to retrieve installed applications for "),
                                              HasSubstr(": file name too long"))));
}

TEST_F(InstalledApplications, OnlyTheStartingFolderFailsTheWalk) {
    EXPECT_THAT(getInstalledApplications(root("/Nowhere"), runner, sleeper),
                FailsWith("unable to list " + root("/Nowhere") + ": no such file or directory"));
    root.writeFile("/Applications", "a file");
    EXPECT_THAT(getInstalledApplications(apps(), runner, sleeper),
                FailsWith("unable to list " + apps() + ": not a directory"));
    root.makeDirectory("/Empty");
    auto none = getInstalledApplications(root("/Empty"), runner, sleeper);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(InstalledApplicationsPlist, ParseFailures) {
    testing::TempRoot root;
    fnd::Value array = fnd::Value::array();
    array.asArray().push_back("x");
    const std::string arrayBytes = fnd::writePropertyList(array, fnd::PropertyListFormat::xml);
    const std::string garbage = std::string(5000, 'g');

    EXPECT_THAT(parsePlistFile(root("/missing.plist")),
                FailsWith("unable to open " + root("/missing.plist") + ": no such file or directory"));
    const auto listPath = root.writeFile("/array.plist", arrayBytes);
    EXPECT_THAT(parsePlistFile(listPath), FailsWith(AllOf(StartsWith("unable to parse " + listPath + ": "),
                                                          HasSubstr("into a dictionary: " + arrayBytes))));
    // The file's bytes are quoted up to a bound, so the warning stays a line the log keeps.
    const auto garbagePath = root.writeFile("/garbage.plist", garbage);
    auto failed = parsePlistFile(garbagePath);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), StartsWith("unable to parse " + garbagePath + ": "));
    EXPECT_THAT(failed.error().text(), ::testing::EndsWith(": " + garbage.substr(0, kMaxQuotedPlistBytes) + "..."));
    const auto folder = root.makeDirectory("/folder.plist");
    EXPECT_THAT(parsePlistFile(folder), FailsWith(StartsWith("unable to read " + folder + ": ")));
}

}  // namespace
}  // namespace tarvelon::agent::survey
