#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/cli/process_test_fixture.h"
#include "app/cli/wizard.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/workspace/workspace.h"

namespace tarvelon::app {
namespace {

namespace fnd = tarvelon::platform::foundation;

class CommandLineTest : public AppProcessTest {
protected:
    void SetUp() override { buildBundle(); }

    // Wizard.app in Contents/MacOS whose executable creates `marker`.
    void addWizard(const std::string& marker) const {
        const std::string wizard = bundlePath_ + "/Contents/MacOS/Wizard.app";
        fnd::createDirectories(wizard + "/Contents/MacOS");
        fnd::Value info = fnd::Value::object();
        info.set("CFBundleExecutable", fnd::Value("Wizard"));
        fnd::writeFile(wizard + "/Contents/Info.plist", fnd::writePropertyList(info, fnd::PropertyListFormat::xml));
        fnd::writeFile(wizard + "/Contents/MacOS/Wizard", "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
    }
};

TEST_F(CommandLineTest, RootHelpListsTheCommandsInOrderUnderTheProgramPath) {
    const auto result = run({"--help"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string& help = result.standardOutput;
    EXPECT_NE(help.find("Allows installing, uninstalling, and checking on the Tarvelon Agent."), std::string::npos);
    EXPECT_NE(help.find(bundle_.executablePath(root_)), std::string::npos) << help;
    std::size_t position = 0;
    for (const char* name : {"status", "daemonctl", "extensionctl", "preauthorize-network-filter", "wizard"}) {
        const std::size_t found = help.find(std::string("\n  ") + name, position);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << help;
        position = found + 1;
    }
    EXPECT_EQ(help.find("check-uninstall"), std::string::npos);
    EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST_F(CommandLineTest, ArgumentsThatNameNothingAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"}, {"daemonctl", "bogus"}, {"status", "--bogus"}, {"wizard", "run", "extra"}, {"--version"}};
    for (const auto& arguments : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitStatus, 64) << arguments[0] << " " << result.standardError;
        EXPECT_FALSE(result.standardError.empty());
    }
}

TEST_F(CommandLineTest, GroupsWithoutDefaultPrintTheirHelp) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"wizard"}, "Runs the Tarvelon wizard"},
        {{"extensionctl"}, "Installs the Tarvelon system extension."},
        {{"extensionctl", "tamper-protection"}, "Prints tamper protection status"},
    };
    for (const auto& [arguments, expected] : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitStatus, 0) << arguments[0];
        EXPECT_NE(result.standardOutput.find(expected), std::string::npos) << result.standardOutput;
    }
}

TEST_F(CommandLineTest, HiddenCheckUninstallIsAccepted) {
    const auto result = run({"check-uninstall"});
    // Accepted by the parser: it reaches its body (this bundle carries no extension), not a usage error.
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "Skipping check because system extension is not installed\n");
}

TEST_F(CommandLineTest, WizardRunWithoutWizardIsNotFound) {
    const auto result = run({"wizard", "run"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "Starting run command\n");
    EXPECT_EQ(result.standardError, "Error: notFound\n");
    EXPECT_FALSE(fnd::fileExists(platform::workspace::openedURLsPath()));
}

TEST_F(CommandLineTest, WizardRunOpensTheWizard) {
    const std::string marker = root_("/wizard-started");
    addWizard(marker);
    const auto result = run({"wizard", "run"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "Starting run command\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fnd::fileExists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fnd::fileExists(marker));
}

TEST_F(CommandLineTest, NoArgumentsWithoutWizardOpensTheMakersSite) {
    const auto result = run({});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "Starting run command\n");
    EXPECT_NE(result.standardError.find("Could not run Tarvelon Wizard:"), std::string::npos) << result.standardError;
    const std::string opened = fnd::readFile(platform::workspace::openedURLsPath());
    std::istringstream lines(opened);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const fnd::Value record = fnd::parseJSON(line);
    const fnd::Value* url = record.find("url");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->asString(), kMakerWebAddress);
    EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
}  // namespace tarvelon::app
