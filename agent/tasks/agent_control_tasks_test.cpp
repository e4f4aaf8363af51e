// The reboot, update, uninstall and survey-trigger tasks: scripted programs in a temporary root,
// the fake daemon on its socket, a fixed last-boot function and a real trigger channel.

#include "agent/tasks/agent_control_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "agent/config/agent_config.h"
#include "agent/global/global.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "agent/surveyloop/surveyloop.h"
#include "testing/fake_daemon.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/power/power.h"

extern char** environ;

namespace tarvelon::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace json = vlib::json;

TaskT controlTask(const std::string& type, const std::string& params) {
    TaskT task;
    task.ID = 7;
    task.Type = type;
    task.Params.bytes = params;
    return task;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes an executable shell script at a system path of the root and returns its real path.
std::string writeScript(const testing::TempRoot& root, std::string_view systemPath, const std::string& body) {
    const std::string path = root.writeFile(systemPath, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// ---- reboot ----------------------------------------------------------------------------------

// 2027-01-15T10:00:00.7Z, a boot time with a fraction of a second.
constexpr std::int64_t kBootSeconds = 1800007200;

class Reboot : public ::testing::Test {
protected:
    Reboot() : previousBoot_(rebootLastShutdownTime), previousRequest_(rebootRequest) {
        // A zone with an offset, so that "the host's zone" shows in the result.
        if (const char* tz = std::getenv("TZ")) previousTZ_ = tz;
        ::setenv("TZ", "XST-3", 1);
        ::tzset();
        rebootLastShutdownTime = [this]() -> gostd::Result<gostd::Time> { return boot; };
        rebootRequest = [this](int delay, std::string_view message) {
            requests.emplace_back(delay, std::string(message));
            if (accept) return gostd::Result<void>();
            return vlib::power::Reboot(delay, message);
        };
    }
    ~Reboot() override {
        rebootLastShutdownTime = previousBoot_;
        rebootRequest = previousRequest_;
        if (previousTZ_) {
            ::setenv("TZ", previousTZ_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    gostd::Result<void> run(const std::string& params, TaskT* out = nullptr) {
        rebootTask task(controlTask("reboot", params), &sleeper);
        auto result = task.Process(running);
        if (out) *out = task.Task();
        return result;
    }

    gostd::Result<gostd::Time> boot = gostd::Time::fromUnix(kBootSeconds, 700'000'000).inUTC();
    bool accept = false;
    std::vector<std::pair<int, std::string>> requests;
    vlib::context::FakeSleeper sleeper;
    RunningConfigT running;

private:
    std::function<gostd::Result<gostd::Time>()> previousBoot_;
    std::function<gostd::Result<void>(int, std::string_view)> previousRequest_;
    std::optional<std::string> previousTZ_;
};

std::string rebootNotice(const std::string& delay) {
    return "Your administrator has initiated a reboot of this system; this system will reboot in " + delay +
           ". Please save all of your work and log off.";
}

TEST_F(Reboot, RequestsTheRestartOrConfirmsOneThatHappened) {
    struct Case {
        std::string name;
        std::string params;
        std::string error;                                   // empty: success
        std::optional<std::pair<int, std::string>> request;  // what the reboot function was asked
    };
    const std::vector<Case> cases{
        {"default delay", R"({"created_time":"2027-01-15T10:00:05Z"})", "not implemented",
         std::pair{120, rebootNotice("2 minutes")}},
        {"whole minutes", R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":300})", "not implemented",
         std::pair{300, rebootNotice("5 minutes")}},
        {"minutes rounded down", R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":179})", "not implemented",
         std::pair{179, rebootNotice("2 minutes")}},
        {"seconds", R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":90})", "not implemented",
         std::pair{90, rebootNotice("90 seconds")}},
        {"just below two minutes", R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":119})", "not implemented",
         std::pair{119, rebootNotice("119 seconds")}},
        {"own message", R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":0,"reboot_message":"bye"})",
         "not implemented", std::pair{0, std::string("bye")}},
        // Cut to whole seconds, boot and creation fall into the same second: not a boot after it.
        {"same second", R"({"created_time":"2027-01-15T10:00:00.2Z"})", "not implemented",
         std::pair{120, rebootNotice("2 minutes")}},
        {"no created time", R"({"reboot_delay":60})", "cannot process reboot tasks with taskCreatedTime value of zero",
         std::nullopt},
        {"zero created time", R"({"created_time":"0001-01-01T00:00:00Z"})",
         "cannot process reboot tasks with taskCreatedTime value of zero", std::nullopt},
        {"unparsable", R"({"reboot_delay":-1})", "unable to parse task parameters: ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        TaskT task;
        const auto result = run(c.params, &task);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().text(), StartsWith(c.error));
        if (c.request) {
            EXPECT_THAT(requests, ElementsAre(*c.request));
        } else {
            EXPECT_THAT(requests, IsEmpty());
        }
        EXPECT_TRUE(task.Results.is_null());
    }
    EXPECT_THAT(sleeper.pauses(), IsEmpty());
}

TEST_F(Reboot, ATaskCreatedBeforeTheLastBootSucceedsWithTheBootTimeInTheHostsZone) {
    TaskT task;
    ASSERT_TRUE(run(R"({"created_time":"2027-01-15T09:59:59.9Z","reboot_delay":5})", &task));
    EXPECT_EQ(json::Marshal(task.Results).value(), R"({"shutdown_time":"2027-01-15T13:00:00+03:00"})");
    EXPECT_THAT(requests, IsEmpty());
}

TEST_F(Reboot, TheBootTimeMustBeReadableAndSet) {
    boot = gostd::Unexpected(gostd::Error("sysctl kern.boottime: operation not permitted"));
    EXPECT_EQ(run(R"({"created_time":"2027-01-15T10:00:05Z"})").error().text(),
              "error getting last shutdown time: sysctl kern.boottime: operation not permitted");
    boot = gostd::Time();
    EXPECT_EQ(run(R"({"created_time":"2027-01-15T10:00:05Z"})").error().text(),
              "system is returning a lastShutdownTime of zero");
    // Both zero: the task's own time is checked first.
    EXPECT_EQ(run("{}").error().text(), "cannot process reboot tasks with taskCreatedTime value of zero");
    EXPECT_THAT(requests, IsEmpty());
}

TEST_F(Reboot, AnAcceptedRequestThatIsNotFollowedByARestartTimesOut) {
    accept = true;
    EXPECT_EQ(run(R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":3})").error().text(),
              "reboot request timed out");
    EXPECT_EQ(run(R"({"created_time":"2027-01-15T10:00:05Z","reboot_delay":60})").error().text(),
              "reboot request timed out");
    using std::chrono::seconds;
    EXPECT_THAT(sleeper.pauses(), ElementsAre(seconds(10), seconds(120)));
}

// ---- update and uninstall ----------------------------------------------------------------------

class AgentCommands : public ::testing::Test {
protected:
    AgentCommands() {
        running.BinDir = root.makeDirectory("/bin");
        running.ExeName = running.BinDir + "/TarvelonAgent";
    }

    gostd::Result<void> uninstall(TaskT* out = nullptr) {
        uninstallTask task(controlTask("uninstall", ""));
        auto result = task.Process(running);
        if (out) *out = task.Task();
        return result;
    }
    std::vector<std::string> errorLines() const {
        std::vector<std::string> found;
        for (const auto& entry : log.entries()) {
            if (entry.starts_with("error ") || entry.starts_with("warn ")) found.push_back(entry);
        }
        return found;
    }

    testing::TempRoot root;
    sysex::testsupport::LogLines log;
    testing::FakeDaemon daemon;
    RunningConfigT running;
};

TEST_F(AgentCommands, UpdateRunsTheAgentsOwnExecutableWithUpdate) {
    writeScript(root, "/bin/TarvelonAgent", R"(echo "$#:$1" > "$(dirname "$0")/update-args")");
    EXPECT_TRUE(updateTask(controlTask("update", "")).Process(running));
    EXPECT_EQ(readText(root("/bin/update-args")), "1:update\n");
    EXPECT_THAT(log.entries(), Contains("info updating TarvelonAgent version 0.14.182"));
}

TEST_F(AgentCommands, AFailedUpdateIsReportedLoggedAndTheTasksError) {
    writeScript(root, "/bin/TarvelonAgent", "echo ' no newer version '; exit 3");
    const auto result = updateTask(controlTask("update", "")).Process(running);
    ASSERT_FALSE(result);
    const std::string expected = "unable to execute " + running.ExeName + " update: exit status 3: no newer version";
    EXPECT_EQ(result.error().text(), expected);
    EXPECT_THAT(log.entries(), Contains("error unable to update TarvelonAgent version 0.14.182: " + expected));
    bool reported = false;
    for (const auto& line : log.lines()) {
        reported |= line.value("category", "") == "update failed" && line.value("component", "") == "updater";
    }
    EXPECT_TRUE(reported);
}

TEST_F(AgentCommands, TheExecutableIsMadeAbsoluteAgainstTheStartFolder) {
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    const std::string start = buffer;
    for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/opt/agent/TarvelonAgent", "/opt/agent/TarvelonAgent"},
             {"./TarvelonAgent", start + "/TarvelonAgent"},
             {"bin/TarvelonAgent", start + "/bin/TarvelonAgent"},
         }) {
        running.ExeName = given;
        EXPECT_EQ(agentExecutablePath(running).value(), expected) << given;
    }
    // Without a configured path, the system's report of this very process.
    running.ExeName.clear();
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(agentExecutablePath(running).value(), std::string(self, static_cast<std::size_t>(n)));
}

TEST_F(AgentCommands, BothProgramsRunAsArgumentVectorsWithAnHourLimit) {
    writeScript(root, "/bin/Uninstall", "exit 0");
    vlib::command::FakeRunner runner;
    runner.script(std::string());
    runner.script(std::string());
    const auto before = vlib::context::Clock::now();
    ASSERT_TRUE(updateTask(controlTask("update", ""), &runner).Process(running));
    ASSERT_TRUE(uninstallTask(controlTask("uninstall", ""), &runner).Process(running));
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);

    EXPECT_EQ(calls[0].command.program, running.ExeName);
    EXPECT_THAT(calls[0].command.args, ElementsAre("update"));
    EXPECT_EQ(calls[1].command.program, running.BinDir + "/Uninstall");
    EXPECT_THAT(calls[1].command.args, IsEmpty());
    EXPECT_TRUE(calls[1].command.newSession);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    EXPECT_EQ(calls[1].command.environment, environment);
    for (const auto& call : calls) {
        ASSERT_TRUE(call.deadline);
        EXPECT_GE(*call.deadline, before + std::chrono::minutes(59));
        EXPECT_LE(*call.deadline, vlib::context::Clock::now() + std::chrono::hours(1));
    }
}

TEST_F(AgentCommands, UninstallWithoutTheProgramFailsBeforeContactingTheDaemon) {
    const auto result = uninstall();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "stat " + running.BinDir + "/Uninstall: no such file or directory");
    EXPECT_THAT(daemon.calls(), IsEmpty());
}

TEST_F(AgentCommands, UninstallRunsDetachedWithTheAgentsEnvironment) {
    ::setenv("TARVELON_UNINSTALL_PROBE", "kept", 1);
    // Its pid, its session and a variable of the agent's environment.
    writeScript(root, "/bin/Uninstall",
                R"(out="$(dirname "$0")/ran"
echo "$$" > "$out.pid"
cut -d' ' -f6 /proc/$$/stat > "$out.sid"
echo "$TARVELON_UNINSTALL_PROBE" > "$out.env")");
    TaskT task;
    ASSERT_TRUE(uninstall(&task));
    ::unsetenv("TARVELON_UNINSTALL_PROBE");
    EXPECT_EQ(task.Results, json::Value("Uninstall task completed successfully"));
    EXPECT_EQ(daemon.calls("PrepareForUninstall").size(), 1u);

    const std::string pid = readText(root("/bin/ran.pid"));
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(readText(root("/bin/ran.sid")), pid);  // the leader of a session of its own
    EXPECT_NE(std::to_string(::getsid(0)) + "\n", pid);
    EXPECT_EQ(readText(root("/bin/ran.env")), "kept\n");
    EXPECT_THAT(log.entries(), Contains("info uninstalling TarvelonAgent version 0.14.182"));
    EXPECT_THAT(errorLines(), IsEmpty());
}

TEST_F(AgentCommands, ADaemonThatCannotPrepareIsOnlyAWarning) {
    writeScript(root, "/bin/Uninstall", "exit 0");
    daemon.setError("PrepareForUninstall", "extension busy");
    EXPECT_TRUE(uninstall());
    EXPECT_THAT(errorLines(), ElementsAre("warn Error in PrepareForUninstall, uninstall may fail: extension busy"));

    daemon.shutdown();
    EXPECT_TRUE(uninstall());
    EXPECT_THAT(log.entries(), Contains(StartsWith("warn Error in PrepareForUninstall, uninstall may fail: "
                                                   "failed to connect to gRPC: ")));
}

TEST_F(AgentCommands, AFailingUninstallProgramGivesItsOutputWhenThereIsAny) {
    const std::string program = running.BinDir + "/Uninstall";
    for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
             {"echo '  cannot remove the agent  '; exit 2",
              "unable to execute " + program + ": exit status 2: cannot remove the agent"},
             {"exit 5", "unable to execute " + program + ": exit status 5"},
         }) {
        writeScript(root, "/bin/Uninstall", body);
        TaskT task;
        const auto result = uninstall(&task);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), expected);
        EXPECT_TRUE(task.Results.is_null());
        EXPECT_THAT(log.entries(), Contains("error unable to uninstall TarvelonAgent version 0.14.182: " + expected));
    }
}

// ---- trigger_survey ------------------------------------------------------------------------------

class TriggerSurvey : public ::testing::Test {
protected:
    TriggerSurvey() { global::SetAcceleratedProcessing(false); }
    ~TriggerSurvey() override { global::SetAcceleratedProcessing(false); }

    surveyloop::TriggerChannel channel;
    RunningConfigT running;
};

TEST_F(TriggerSurvey, SucceedsAtOnceAndTheLoopTakesAForcedSurveyLater) {
    for (const bool accelerated : {false, true}) {
        SCOPED_TRACE(accelerated);
        triggerSurveyTask task(controlTask("trigger_survey", accelerated ? R"({"accelerated_processing":true})" : "{}"),
                               &channel);
        // Nothing takes the trigger yet: the task must not wait for it.
        ASSERT_TRUE(task.Process(running));
        EXPECT_TRUE(task.Task().Results.is_null());

        const auto taken = channel.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        EXPECT_EQ(taken, (surveyloop::WaitResult{false, true}));
        running.TaskManager.waitBackground();
        EXPECT_EQ(global::AcceleratedProcessing(), accelerated);
    }
}

TEST_F(TriggerSurvey, UnparsableParametersSendNothing) {
    triggerSurveyTask task(controlTask("trigger_survey", R"({"accelerated_processing":"yes"})"), &channel);
    const auto result = task.Process(running);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), StartsWith("unable to parse task parameters: "));
    EXPECT_EQ(running.TaskManager.runningBackground(), 0u);
    EXPECT_EQ(channel.pendingSenders(), 0u);
}

// ---- dispatch ----------------------------------------------------------------------------------

TEST(AgentControlDispatch, TypesMatchExactlyAndOnlyTheTriggerIsReadOnly) {
    const auto made = [](const std::string& type) { return NewTask(controlTask(type, "{}")); };
    EXPECT_TRUE(std::dynamic_pointer_cast<rebootTask>(made("reboot")));
    EXPECT_TRUE(std::dynamic_pointer_cast<updateTask>(made("update")));
    EXPECT_TRUE(std::dynamic_pointer_cast<uninstallTask>(made("uninstall")));
    EXPECT_TRUE(std::dynamic_pointer_cast<triggerSurveyTask>(made("trigger_survey")));
    for (const char* type : {"Reboot", "UPDATE", "Uninstall", "Trigger_Survey"}) {
        EXPECT_TRUE(std::dynamic_pointer_cast<undefinedTask>(made(type))) << type;
    }
    EXPECT_FALSE(made("reboot")->IsReadOnly());
    EXPECT_FALSE(made("update")->IsReadOnly());
    EXPECT_FALSE(made("uninstall")->IsReadOnly());
    EXPECT_TRUE(made("trigger_survey")->IsReadOnly());
}

}  // namespace
}  // namespace tarvelon::agent
