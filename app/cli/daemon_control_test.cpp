#include "app/cli/daemon_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app/cli/process_test_fixture.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/launchd/launchctl.h"

namespace tarvelon::app {
namespace {

namespace fnd = tarvelon::platform::foundation;
namespace launchd = tarvelon::platform::launchd;

fnd::Value daemonPlist(bool keepAlive = false) {
    fnd::Value plist = fnd::Value::object();
    plist.set("Label", fnd::Value("com.tarvelon.daemon"));
    fnd::Value arguments = fnd::Value::array();
    arguments.asArray().push_back(fnd::Value("/bin/sleep"));
    arguments.asArray().push_back(fnd::Value("600"));
    plist.set("ProgramArguments", std::move(arguments));
    plist.set("RunAtLoad", fnd::Value(true));
    if (keepAlive) plist.set("KeepAlive", fnd::Value(true));
    return plist;
}

// The same dictionary with its keys in reverse order.
fnd::Value reordered(const fnd::Value& plist) {
    fnd::Value copy = fnd::Value::object();
    const auto& members = plist.asObject();
    for (auto member = members.rbegin(); member != members.rend(); ++member) copy.set(member->first, member->second);
    return copy;
}

class DaemonControlTest : public AppProcessTest {
protected:
    void SetUp() override {
        bundleBytes_ = fnd::writePropertyList(daemonPlist(), fnd::PropertyListFormat::xml);
        buildBundle({{"com.tarvelon.daemon.plist", bundleBytes_}});
        root_.makeDirectory("/Library/LaunchDaemons");
        installed_ = root_("/Library/LaunchDaemons/com.tarvelon.daemon.plist");
    }

    void TearDown() override {
        // Never leave a program of a test running.
        launchctl({"bootout", "system/com.tarvelon.daemon"});
    }

    ::tarvelon::testing::ProcessResult launchctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), root_("/bin/launchctl"));
        return ::tarvelon::testing::runProcess(arguments);
    }

    // Loads the service from a plist outside the installed path.
    void loadService() const {
        const std::string elsewhere = root_.writeFile("/loaded.plist", bundleBytes_);
        ASSERT_EQ(launchctl({"bootstrap", "system", elsewhere}).exitStatus, 0);
        logMark_ = invocations().size();
    }

    // The verbs launchctl ran since the last mark.
    std::vector<std::string> invocations() const {
        std::vector<std::string> verbs;
        std::string text;
        try {
            text = fnd::readFile(launchd::invocationLogPath(root_.path()));
        } catch (const std::exception&) {
            return verbs;
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            verbs.push_back(fnd::parseJSON(line).find("arguments")->asArray().at(0).asString());
        }
        return verbs;
    }
    std::vector<std::string> newInvocations() const {
        auto verbs = invocations();
        verbs.erase(verbs.begin(), verbs.begin() + static_cast<std::ptrdiff_t>(std::min(logMark_, verbs.size())));
        return verbs;
    }

    bool loaded() const { return fnd::fileExists(launchd::stateDirectory(root_.path()) + "/com.tarvelon.daemon.json"); }

    std::string bundleBytes_;
    std::string installed_;
    mutable std::size_t logMark_ = 0;
};

using Verbs = std::vector<std::string>;

TEST_F(DaemonControlTest, FreshInstallCopiesWithOwnerGroupAndModeAndEnables) {
    const auto result = run({"daemonctl", "install"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(fnd::readFile(installed_), bundleBytes_);
    struct stat info {};
    ASSERT_EQ(::lstat(installed_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(invocations(), (Verbs{"enable"}));
    EXPECT_FALSE(loaded());
}

TEST_F(DaemonControlTest, EqualFileInOtherEncodingIsCurrent) {
    const std::string binary = fnd::writePropertyList(reordered(daemonPlist()), fnd::PropertyListFormat::binary);
    fnd::writeFile(installed_, binary, 0600);
    EXPECT_EQ(compareDaemonPlists(installed_, bundlePath_ + "/Contents/Resources/com.tarvelon.daemon.plist"),
              DaemonPlistState::current);
    const auto result = run({"daemonctl", "install"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(fnd::readFile(installed_), binary);
    struct stat info {};
    ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(invocations(), (Verbs{"enable"}));
}

TEST_F(DaemonControlTest, OutdatedFileIsReplacedAndTheServiceRestarted) {
    struct Case {
        const char* name;
        std::string installedBytes;
        bool serviceLoaded;
        int status;
        Verbs verbs;
    };
    const std::string different = fnd::writePropertyList(daemonPlist(true), fnd::PropertyListFormat::xml);
    const std::string arrayRoot = fnd::writePropertyList(fnd::Value::array(), fnd::PropertyListFormat::xml);
    const std::vector<Case> cases = {
        {"different dictionary", different, true, 0, {"bootout", "bootstrap", "enable"}},
        {"no property list", "not a property list", true, 0, {"bootout", "bootstrap", "enable"}},
        {"array root", arrayRoot, true, 0, {"bootout", "bootstrap", "enable"}},
        // A failing bootout ends the command with its status; nothing follows.
        {"service not loaded", different, false, launchd::kStatusServiceNotFound, {"bootout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launchctl({"bootout", "system/com.tarvelon.daemon"});
        fnd::writeFile(installed_, c.installedBytes);
        logMark_ = invocations().size();
        if (c.serviceLoaded) loadService();
        const auto result = run({"daemonctl", "install"});
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
        EXPECT_EQ(fnd::readFile(installed_), bundleBytes_);
        EXPECT_EQ(newInvocations(), c.verbs);
        if (c.status == launchd::kStatusServiceNotFound) {
            EXPECT_NE(result.standardError.find("Boot-out failed: 113: Could not find specified service"),
                      std::string::npos);
            EXPECT_EQ(result.standardError.find("Error"), std::string::npos);
        }
    }
}

TEST_F(DaemonControlTest, InstallNeverWritesThroughALinkAtTheInstalledPath) {
    const std::string elsewhere = root_.writeFile("/elsewhere.plist", "other");
    ASSERT_EQ(::symlink(elsewhere.c_str(), installed_.c_str()), 0);
    loadService();
    const auto result = run({"daemonctl", "install"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(fnd::readFile(elsewhere), "other");
    struct stat info {};
    ASSERT_EQ(::lstat(installed_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(fnd::readFile(installed_), bundleBytes_);
}

TEST_F(DaemonControlTest, BundleWithoutItsPropertyListIsAnErrorAndTouchesNothing) {
    fnd::removeItem(bundlePath_ + "/Contents/Resources/com.tarvelon.daemon.plist");
    fnd::writeFile(installed_, "old");
    const auto result = run({"daemonctl", "install"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError.rfind("Error: ", 0), 0u);
    EXPECT_NE(result.standardError.find("com.tarvelon.daemon.plist"), std::string::npos) << result.standardError;
    EXPECT_EQ(fnd::readFile(installed_), "old");
    EXPECT_TRUE(invocations().empty());
}

TEST_F(DaemonControlTest, StartTwicePassesLaunchctlsStatusOn) {
    ASSERT_EQ(run({"daemonctl", "install"}).exitStatus, 0);
    const auto first = run({"daemonctl", "start"});
    EXPECT_EQ(first.exitStatus, 0) << first.standardError;
    EXPECT_TRUE(loaded());
    const auto second = run({"daemonctl", "start"});
    EXPECT_EQ(second.exitStatus, launchd::kStatusAlreadyInProgress);
    EXPECT_EQ(second.standardError, "Bootstrap failed: 37: Operation already in progress\n");
    const auto stop = run({"daemonctl", "stop"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.standardError;
    EXPECT_FALSE(loaded());
}

TEST_F(DaemonControlTest, RestartWhileNotLoadedEndsWithBootoutsStatus) {
    ASSERT_EQ(run({"daemonctl", "install"}).exitStatus, 0);
    logMark_ = invocations().size();
    const auto result = run({"daemonctl", "restart"});
    EXPECT_EQ(result.exitStatus, launchd::kStatusServiceNotFound);
    EXPECT_EQ(newInvocations(), (Verbs{"bootout"}));
    EXPECT_FALSE(loaded());
}

TEST_F(DaemonControlTest, GroupAloneRunsTheDaemonCommand) {
    // A folder at the socket path ends the daemon's start at once, the same way for both.
    root_.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock/kept", "");
    const auto alone = run({"daemonctl"});
    const auto explicitRun = run({"daemonctl", "run"});
    EXPECT_EQ(alone.exitStatus, 1);
    EXPECT_EQ(explicitRun.exitStatus, 1);
    const auto errorLine = [](const std::string& text) {
        const std::size_t start = text.rfind("Error: ");
        return start == std::string::npos ? std::string() : text.substr(start);
    };
    EXPECT_NE(errorLine(alone.standardError), "");
    EXPECT_EQ(errorLine(alone.standardError), errorLine(explicitRun.standardError));
}

TEST_F(DaemonControlTest, UninstallRemovesTheFileOnlyAndFailsWithoutOne) {
    ASSERT_EQ(run({"daemonctl", "install"}).exitStatus, 0);
    ASSERT_EQ(run({"daemonctl", "start"}).exitStatus, 0);
    const auto removed = run({"daemonctl", "uninstall"});
    EXPECT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_FALSE(fnd::fileExists(installed_));
    EXPECT_TRUE(loaded());
    EXPECT_EQ(launchctl({"bootout", "system/com.tarvelon.daemon"}).exitStatus, 0);

    const auto missing = run({"daemonctl", "uninstall"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.standardError.rfind("Error: ", 0), 0u) << missing.standardError;
}

}  // namespace
}  // namespace tarvelon::app
