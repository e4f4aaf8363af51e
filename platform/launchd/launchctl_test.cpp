#include "platform/launchd/launchctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::launchd {
namespace {

namespace fnd = tarvelon::platform::foundation;

fnd::Value plist(const std::optional<std::string>& label, std::vector<std::string> program) {
    fnd::Value value = fnd::Value::object();
    if (label) value.set("Label", fnd::Value(*label));
    if (!program.empty()) {
        fnd::Value arguments = fnd::Value::array();
        for (auto& argument : program) arguments.asArray().push_back(fnd::Value(argument));
        value.set("ProgramArguments", std::move(arguments));
    }
    return value;
}

class LaunchctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.makeDirectory("/bin");
        std::filesystem::create_symlink(LAUNCHCTL_TOOL, root_("/bin/launchctl"));
    }
    void TearDown() override { launchctl({"bootout", "system/com.example.job"}); }

    ::tarvelon::testing::ProcessResult launchctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), root_("/bin/launchctl"));
        return ::tarvelon::testing::runProcess(arguments);
    }
    std::string writePlist(const std::string& name, const fnd::Value& value) const {
        return root_.writeFile("/Library/LaunchDaemons/" + name, fnd::writePropertyList(value));
    }
    std::optional<int> group(const std::string& label) const {
        try {
            const fnd::Value state =
                fnd::parseJSON(fnd::readFile(stateDirectory(root_.path()) + "/" + label + ".json"));
            return static_cast<int>(state.find("pgid")->asInteger());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    ::tarvelon::testing::TempRoot root_;
};

TEST_F(LaunchctlTest, BootstrapStartsTheProgramInItsOwnGroupAndBootoutStopsIt) {
    const std::string path = writePlist("job.plist", plist("com.example.job", {"/bin/sleep", "600"}));
    const auto started = launchctl({"bootstrap", "system", path});
    ASSERT_EQ(started.exitStatus, 0) << started.standardError;
    const auto pgid = group("com.example.job");
    ASSERT_TRUE(pgid);
    EXPECT_NE(*pgid, ::getpgrp());
    EXPECT_TRUE(processGroupAlive(*pgid));

    const auto again = launchctl({"bootstrap", "system", path});
    EXPECT_EQ(again.exitStatus, 37);
    EXPECT_EQ(again.standardError, "Bootstrap failed: 37: Operation already in progress\n");

    EXPECT_EQ(launchctl({"bootout", "system", path}).exitStatus, 0);
    EXPECT_FALSE(processGroupAlive(*pgid));
    const auto gone = launchctl({"bootout", "system/com.example.job"});
    EXPECT_EQ(gone.exitStatus, 113);
    EXPECT_EQ(gone.standardError, "Boot-out failed: 113: Could not find specified service\n");

    const std::string log = fnd::readFile(invocationLogPath(root_.path()));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

TEST_F(LaunchctlTest, AJobsOwnPathReplacesTheDefaultOne) {
    struct Case {
        std::optional<std::string> path;
        std::string expected;
    };
    for (const Case& c :
         {Case{std::nullopt, "/usr/bin:/bin:/usr/sbin:/sbin"}, Case{"/opt/tools:/usr/bin", "/opt/tools:/usr/bin"}}) {
        SCOPED_TRACE(c.expected);
        const std::string out = root_("/environment.txt");
        std::filesystem::remove(out);
        // Every PATH entry the program was given, then a mark that the list is complete.
        fnd::Value job = plist("com.example.job", {"/bin/sh", "-c",
                                                   "env | grep '^PATH=' > " + out + ".part; mv " + out + ".part " +
                                                       out + "; exec sleep 600"});
        if (c.path) {
            fnd::Value variables = fnd::Value::object();
            variables.set("PATH", fnd::Value(*c.path));
            job.set("EnvironmentVariables", variables);
        }
        const auto started = launchctl({"bootstrap", "system", writePlist("job.plist", job)});
        ASSERT_EQ(started.exitStatus, 0) << started.standardError;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(fnd::readFile(out), "PATH=" + c.expected + "\n");
        EXPECT_EQ(launchctl({"bootout", "system/com.example.job"}).exitStatus, 0);
    }
}

TEST_F(LaunchctlTest, LoadAndUnloadTakeThePropertyListAlone) {
    const std::string path = writePlist("job.plist", plist("com.example.job", {"/bin/sleep", "600"}));
    const auto loaded = launchctl({"load", path});
    ASSERT_EQ(loaded.exitStatus, 0) << loaded.standardError;
    const auto pgid = group("com.example.job");
    ASSERT_TRUE(pgid);
    EXPECT_TRUE(processGroupAlive(*pgid));

    const auto again = launchctl({"load", path});
    EXPECT_EQ(again.exitStatus, 37);
    EXPECT_EQ(again.standardError, "Load failed: 37: Operation already in progress\n");

    EXPECT_EQ(launchctl({"unload", path}).exitStatus, 0);
    EXPECT_FALSE(processGroupAlive(*pgid));
    const auto gone = launchctl({"unload", path});
    EXPECT_EQ(gone.exitStatus, 113);
    EXPECT_EQ(gone.standardError, "Unload failed: 113: Could not find specified service\n");
    EXPECT_EQ(launchctl({"load", root_("/nothing.plist")}).exitStatus, kStatusNoSuchFile);
}

TEST_F(LaunchctlTest, AJobsEnvironmentVariableReplacesTheDefault) {
    const std::string seen = root_("/environment.txt");
    fnd::Value value =
        plist("com.example.job",
              {"/bin/sh", "-c", "env > " + seen + ".part && mv " + seen + ".part " + seen + " && exec sleep 600"});
    fnd::Value environment = fnd::Value::object();
    environment.set("PATH", fnd::Value("/opt/job/bin:/usr/bin:/bin"));
    environment.set("JOB_SETTING", fnd::Value("on"));
    value.set("EnvironmentVariables", std::move(environment));
    const auto started = launchctl({"bootstrap", "system", writePlist("job.plist", value)});
    ASSERT_EQ(started.exitStatus, 0) << started.standardError;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fnd::fileExists(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string text = "\n" + fnd::readFile(seen);
    EXPECT_NE(text.find("\nPATH=/opt/job/bin:/usr/bin:/bin\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), std::string::npos) << text;
    EXPECT_NE(text.find("JOB_SETTING=on\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TARVELON_ROOT=" + root_.path() + "\n"), std::string::npos) << text;
}

TEST_F(LaunchctlTest, AJobRunsInItsWorkingDirectoryWithItsOutputFiles) {
    root_.makeDirectory("/job");
    const std::string log = root_("/job/job.log");
    fnd::Value value = plist("com.example.job", {"/bin/sh", "-c", "pwd; echo to-error >&2; exec sleep 600"});
    value.set("WorkingDirectory", fnd::Value(root_("/job")));
    value.set("StandardOutPath", fnd::Value(log));
    value.set("StandardErrorPath", fnd::Value(log));
    const auto started = launchctl({"bootstrap", "system", writePlist("job.plist", value)});
    ASSERT_EQ(started.exitStatus, 0) << started.standardError;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!fnd::fileExists(log) || fnd::readFile(log).find("to-error") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(fnd::readFile(log), root_("/job") + "\nto-error\n");

    // A relative path is refused before anything runs.
    launchctl({"bootout", "system/com.example.job"});
    value.set("WorkingDirectory", fnd::Value("job"));
    const auto refused = launchctl({"bootstrap", "system", writePlist("job.plist", value)});
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_NE(refused.standardError.find("WorkingDirectory is not an absolute path"), std::string::npos)
        << refused.standardError;
}

TEST_F(LaunchctlTest, PrintReportsPathProgramAndState) {
    const std::string path = writePlist("job.plist", plist("com.example.job", {"/bin/sleep", "600"}));
    const auto missing = launchctl({"print", "system/com.example.job"});
    EXPECT_EQ(missing.exitStatus, kStatusServiceNotFound);
    EXPECT_EQ(missing.standardError, "Could not find service \"com.example.job\" in domain for system\n");

    ASSERT_EQ(launchctl({"bootstrap", "system", path}).exitStatus, 0);
    const auto running = launchctl({"print", "system/com.example.job"});
    ASSERT_EQ(running.exitStatus, 0) << running.standardError;
    const std::string& report = running.standardOutput;
    EXPECT_EQ(report.rfind("system/com.example.job = {\n", 0), 0u) << report;
    for (const std::string& line :
         {"\tpath = " + path + "\n", std::string("\ttype = LaunchDaemon\n"), std::string("\tstate = running\n"),
          std::string("\tprogram = /bin/sleep\n"), std::string("\targuments = {\n\t\t/bin/sleep\n\t\t600\n\t}\n")}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << " in " << report;
    }
    EXPECT_EQ(report.substr(report.size() - 2), "}\n");

    // The program ended on its own: still loaded, not running.
    const auto pgid = group("com.example.job");
    ASSERT_TRUE(pgid);
    ::kill(-*pgid, SIGKILL);
    for (int i = 0; i < 1000 && processGroupAlive(*pgid); ++i) ::usleep(10000);
    const auto stopped = launchctl({"print", "system/com.example.job"});
    EXPECT_EQ(stopped.exitStatus, 0);
    EXPECT_NE(stopped.standardOutput.find("\tstate = not running\n"), std::string::npos) << stopped.standardOutput;
    EXPECT_EQ(launchctl({"print", "system/../x"}).exitStatus, kStatusUsage);
}

TEST_F(LaunchctlTest, BootoutKillsAProgramThatIgnoresTermination) {
    const std::string path =
        writePlist("job.plist", plist("com.example.job", {"/bin/sh", "-c", "trap '' TERM; sleep 600 & wait"}));
    ASSERT_EQ(launchctl({"bootstrap", "system", path}).exitStatus, 0);
    const auto pgid = group("com.example.job");
    ASSERT_TRUE(pgid);
    EXPECT_EQ(launchctl({"bootout", "system/com.example.job"}).exitStatus, 0);
    EXPECT_FALSE(processGroupAlive(*pgid));
}

TEST_F(LaunchctlTest, RefusesBadInput) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const std::string noLabel = writePlist("nolabel.plist", plist(std::nullopt, {"/bin/sleep", "1"}));
    const std::string noProgram = writePlist("noprogram.plist", plist("com.example.job", {}));
    const std::string badLabel = writePlist("badlabel.plist", plist("../../escape", {"/bin/sleep", "1"}));
    const std::string garbage = root_.writeFile("/Library/LaunchDaemons/garbage.plist", "garbage");
    const std::vector<Case> cases = {
        {"missing plist", {"bootstrap", "system", root_("/nothing.plist")}, kStatusNoSuchFile},
        {"no label", {"bootstrap", "system", noLabel}, kStatusInputOutput},
        {"no program", {"bootstrap", "system", noProgram}, kStatusInputOutput},
        {"label outside the state folder", {"bootstrap", "system", badLabel}, kStatusInputOutput},
        {"no property list", {"bootstrap", "system", garbage}, kStatusInputOutput},
        {"unknown verb", {"kickstart", noLabel}, kStatusUsage},
        {"load without a property list", {"load"}, kStatusUsage},
        {"unload of a service target", {"unload", "system/com.example.job"}, kStatusUsage},
        {"other domain", {"bootstrap", "gui/501", noLabel}, kStatusUsage},
        {"no arguments", {}, kStatusUsage},
    };
    for (const Case& c : cases) {
        const auto result = launchctl(c.arguments);
        EXPECT_EQ(result.exitStatus, c.status) << c.name << ": " << result.standardError;
        EXPECT_FALSE(result.standardError.empty()) << c.name;
    }
    EXPECT_TRUE(fnd::listDirectory(stateDirectory(root_.path())).size() <= 1);  // the lock file at most
}

TEST_F(LaunchctlTest, CallerThatIsNotRootIsRefused) {
    if (::geteuid() != 0) {
        const auto result = launchctl({"enable", "system/com.example.job"});
        EXPECT_EQ(result.exitStatus, kStatusNotPermitted);
        return;
    }
    EXPECT_EQ(launchctl({"enable", "system/com.example.job"}).exitStatus, 0);
    // Run the tool as nobody, who must be able to reach it.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const std::string tool = root_("/bin/launchctl");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(tool.c_str(), tool.c_str(), "enable", "system/com.example.job", static_cast<char*>(nullptr));
        ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kStatusNotPermitted);
}

}  // namespace
}  // namespace tarvelon::platform::launchd
