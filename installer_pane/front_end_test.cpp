// Drives the built executable as the package's installer would: scripted standard input for the
// terminal front end, flags for the headless one, a real answer file under a temporary root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "platform/foundation/file_system.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace tarvelon::installer_pane {
namespace {

namespace fnd = platform::foundation;
using ::testing::HasSubstr;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kExpectedFile =
    "account_key: " + kKey + "\norganization_key: Acme Corp\ntags: web, prod\nlaunch_wizard: 1\n";

class InstallerPaneExecutableTest : public ::testing::Test {
protected:
    void SetUp() override { root_.makeDirectory("/tmp"); }

    testing::ProcessResult typed(const std::string& input) {
        const std::string inputPath = root_.writeFile("/input.txt", input);
        return testing::runProcess({INSTALLER_PANE_EXECUTABLE}, inputPath);
    }
    testing::ProcessResult withFlags(std::vector<std::string> flags) {
        flags.insert(flags.begin(), INSTALLER_PANE_EXECUTABLE);
        return testing::runProcess(flags);
    }
    bool fileWritten() const { return fnd::fileExists(root_("/tmp/vagent.yaml")); }
    std::string fileText() const { return fnd::readFile(root_("/tmp/vagent.yaml")); }

    testing::TempRoot root_;
};

TEST_F(InstallerPaneExecutableTest, TerminalAsksAgainAfterAnAlertThenWritesTheFile) {
    const auto result = typed("short\nAcme\n\n" + kKey + "\n   \n\n  " + kKey + "\t\n Acme Corp \nweb, prod\n");
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "Error: Invalid Account Key entered\nError: Organization field is empty\n");
    EXPECT_THAT(result.standardOutput, ::testing::StartsWith("Setting up the Tarvelon Agent\nAccount key: "));
    EXPECT_EQ(fileText(), kExpectedFile);
    struct stat st {};
    ASSERT_EQ(::stat(root_("/tmp/vagent.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(InstallerPaneExecutableTest, TerminalInputEndingEarlyWritesNothing) {
    for (const std::string& input : std::vector<std::string>{"", kKey + "\nAcme\n", "short\nAcme\n\n"}) {
        SCOPED_TRACE(input);
        const auto result = typed(input);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_THAT(result.standardError, HasSubstr("nothing was written"));
        EXPECT_FALSE(fileWritten());
    }
}

TEST_F(InstallerPaneExecutableTest, FlagsGoForwardOnce) {
    struct Case {
        std::vector<std::string> flags;
        int exitStatus;
        std::string standardError;
    };
    const std::vector<Case> cases = {
        {{"--account-key", " " + kKey, "--organization-key", "Acme Corp ", "--tags", "web, prod"}, 0, ""},
        {{"--account-key=" + kKey, "--organization-key=Acme Corp", "--tags=web, prod"}, 0, ""},
        {{"--account-key", kKey + "\n", "--organization-key", "Acme"}, 1, "Error: Invalid Account Key entered\n"},
        {{"--account-key", kKey.substr(1)}, 1, "Error: Invalid Account Key entered\n"},
        {{"--account-key", kKey, "--organization-key", " \t "}, 1, "Error: Organization field is empty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        ::unlink(root_("/tmp/vagent.yaml").c_str());
        const auto result = withFlags(c.flags);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.standardError, c.standardError);
        if (c.exitStatus == 0) {
            EXPECT_EQ(fileText(), kExpectedFile);
        } else {
            EXPECT_FALSE(fileWritten());
        }
    }
}

TEST_F(InstallerPaneExecutableTest, RefusesACommandLineItDoesNotKnow) {
    for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
             {"--account-key"}, {"--colour", "red"}, {"stray"}, {"--account-key", kKey, "-x"}}) {
        SCOPED_TRACE(::testing::PrintToString(flags));
        const auto result = withFlags(flags);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_THAT(result.standardError, HasSubstr("usage: TarvelonInstallerPane"));
        EXPECT_FALSE(fileWritten());
    }
}

TEST_F(InstallerPaneExecutableTest, TagsWithLineBreaksReadBackAsTypedWithoutAddingKeys) {
    const std::string tags = "web\nlaunch_wizard: 0\r\norganization_key: Evil";
    const auto result = withFlags({"--account-key", kKey, "--organization-key", "Acme", "--tags", tags});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const YAML::Node document = YAML::Load(fileText());
    EXPECT_EQ(document.size(), 4u);
    EXPECT_EQ(document["tags"].as<std::string>(), tags);
    EXPECT_EQ(document["organization_key"].as<std::string>(), "Acme");
    EXPECT_EQ(document["launch_wizard"].as<int>(), 1);
}

// Another user's answer file that this user may not write: the pane says so on entering, still
// runs, and reports the failed save; the file stays as it was.
TEST_F(InstallerPaneExecutableTest, AnUnwritableFileAlertsOnEnteringAndOnSaving) {
    const std::string file = root_.writeFile("/tmp/vagent.yaml", "old answers\n");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(root_("/tmp").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    std::vector<std::string> command;
    if (::geteuid() == 0) {
        // Root may write anything: run the pane as an unprivileged user, as the Installer's would be.
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    command.insert(command.end(),
                   {INSTALLER_PANE_EXECUTABLE, "--account-key", kKey, "--organization-key", "Acme", "--tags", ""});
    const auto result = testing::runProcess(command);
    ::chmod(root_("/tmp").c_str(), 0755);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError,
              "Installer Error: Permissions issue with /tmp/vagent.yaml. Delete the file and restart the installer\n"
              "Error Saving Configuration: Permission denied\n");
    EXPECT_EQ(fileText(), "old answers\n");
}

}  // namespace
}  // namespace tarvelon::installer_pane
