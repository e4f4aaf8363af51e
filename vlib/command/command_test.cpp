#include "vlib/command/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::vlib::command {
namespace {

using namespace std::chrono_literals;

gostd::Result<std::string> shell(std::string script, std::chrono::nanoseconds limit = 60s) {
    return ExecuteWithTimeout(limit, "/bin/sh", {"-c", std::move(script)});
}

TEST(Command, SuccessReturnsTheTrimmedOutput) {
    EXPECT_EQ(shell("printf '  done \\n'"), "done");
    EXPECT_EQ(shell("true"), "");
}

TEST(Command, OutputAndErrorArriveTogetherInWriteOrder) {
    EXPECT_EQ(shell("echo one; echo two >&2; echo three"), "one\ntwo\nthree");
}

TEST(Command, FailuresCarryGosCauseAndTheTrimmedOutputWhenThereIsAny) {
    const std::pair<const char*, const char*> cases[] = {
        {"exit 1", "unable to execute /bin/sh -c exit 1: exit status 1"},
        {"printf ' \\n'; exit 1", "unable to execute /bin/sh -c printf ' \\n'; exit 1: exit status 1"},
        {"echo '  it broke ' >&2; exit 3",
         "unable to execute /bin/sh -c echo '  it broke ' >&2; exit 3: exit status 3: it broke"},
        {"kill -TERM $$", "unable to execute /bin/sh -c kill -TERM $$: signal: terminated"},
    };
    for (const auto& [script, text] : cases) {
        auto result = shell(script);
        ASSERT_FALSE(result) << script;
        EXPECT_EQ(result.error().text(), text);
    }
}

TEST(Command, ChildSeesTheFixedPathAndNothingElse) {
    ::setenv("HOME", "/root", 1);
    ::setenv("TARVELON_SECRET", "x", 1);
    EXPECT_EQ(ExecuteWithTimeout(60s, "/usr/bin/env", {}), "PATH=/usr/bin:/usr/sbin:/bin:/sbin");
}

TEST(Command, BareNamesAreFoundInTheCallersPath) {
    testing::TempRoot root;
    root.writeFile("/tools/tarvelon-tool", "#!/bin/sh\necho \"from $0 $1\"\n");
    ASSERT_EQ(::chmod(root("/tools/tarvelon-tool").c_str(), 0755), 0);
    ::setenv("PATH", (root("/tools") + ":/usr/bin:/bin").c_str(), 1);
    log::fakes::LogCapture capture;

    auto result = ExecuteWithTimeout(60s, "tarvelon-tool", {"-x"});

    const auto path = root("/tools/tarvelon-tool");
    EXPECT_EQ(result, "from " + path + " -x");
    EXPECT_EQ(capture.entries(), std::vector<std::string>{"debug executing " + path + " -x"});
}

TEST(Command, ProgramsThatCannotStartFailClearly) {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    auto missing = ExecuteWithTimeout(60s, "tarvelon-no-such-tool", {"a"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().text(),
        R"(unable to execute tarvelon-no-such-tool a: exec: "tarvelon-no-such-tool": executable file not found in $PATH)");

    auto absent = ExecuteWithTimeout(60s, "/nonexistent/tool", {});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text(),
              "unable to execute /nonexistent/tool: fork/exec /nonexistent/tool: no such file or directory");

    auto empty = ExecuteWithTimeout(60s, "", {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "unable to execute : exec: no command");
}

TEST(Command, LookPathRefusesMatchesInRelativeFolders) {
    testing::TempRoot root;
    root.writeFile("/bin/tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(root("/bin/tool").c_str(), 0755), 0);
    root.writeFile("/plain/tool", "not executable");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root("/bin"));

    EXPECT_EQ(LookPath("tool", root("/plain") + ":" + root("/bin")), root("/bin/tool"));
    EXPECT_EQ(LookPath("./tool", ""), "./tool");
    for (const auto* path : {"::/usr/bin", ".", ""}) {
        auto found = LookPath("tool", path);
        ASSERT_FALSE(found) << path;
    }
    EXPECT_EQ(LookPath("tool", ".").error().text(),
              R"(exec: "tool": cannot run executable found relative to current directory)");
    std::filesystem::current_path(previous);
}

TEST(Command, ToolPastItsLimitIsKilled) {
    const auto started = context::Clock::now();
    auto result = shell("sleep 60", 200ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unable to execute /bin/sh -c sleep 60: signal: killed");
    EXPECT_TRUE(result.error().is(gostd::DeadlineExceeded()));
    EXPECT_LT(context::Clock::now() - started, 30s);
}

// Whether the process has ended (it stays a zombie: the runner reaps it only after its kill).
bool hasEnded(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Command, BackgroundChildHoldingThePipeCannotStretchTheLimit) {
    testing::TempRoot root;
    const std::string marker = root("/shell");
    // The shell ends at once; its child in the same process group keeps the output open. The
    // context ends once the shell has ended (a deadline could pass before a busy machine ran it).
    auto [context, cancel] = context::WithCancel(context::Background());
    std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
        std::string pid;
        while (!stop.stop_requested() && (pid.empty() || !hasEnded(pid))) {
            std::ifstream(marker) >> pid;
            std::this_thread::sleep_for(10ms);
        }
        cancel();
    });
    const auto started = context::Clock::now();
    const std::string script = "sleep 60 & echo $$ > " + marker + "; echo started";
    auto result = ExecuteWithContext(context, "/bin/sh", {"-c", script});
    ASSERT_FALSE(result);
    // The shell ended well: the failure is the context's end, with the output so far.
    EXPECT_EQ(result.error().text(), "unable to execute /bin/sh -c " + script + ": context canceled: started");
    EXPECT_LT(context::Clock::now() - started, 30s);
}

TEST(Command, ChildThatLeftTheGroupStopsTheReadingShortlyAfterTheLimit) {
    const auto started = context::Clock::now();
    auto result = shell("setsid sleep 60 & echo started; wait", 200ms);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(gostd::DeadlineExceeded()));
    EXPECT_LT(context::Clock::now() - started, 30s);
}

TEST(Command, CancelledContextStopsTheToolAndAnEndedOneNeverStartsIt) {
    auto [context, cancel] = context::WithCancel(context::Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    auto killed = ExecuteWithContext(context, "/bin/sh", {"-c", "sleep 60"});
    ASSERT_FALSE(killed);
    EXPECT_TRUE(killed.error().is(gostd::Canceled()));

    testing::TempRoot root;
    const auto marker = root("/ran");
    auto never = ExecuteWithContext(context, "/bin/sh", {"-c", "touch " + marker});
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().text(), "unable to execute /bin/sh -c touch " + marker + ": context canceled");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(Command, NewSessionRunsTheToolAsItsOwnSessionLeader) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "cut -d' ' -f6 /proc/$$/stat; echo $$"};
    command.newSession = true;
    auto [context, cancel] = context::WithTimeout(context::Background(), 60s);
    auto result = systemRunner().Run(context, command);
    ASSERT_TRUE(result) << result.error();
    const auto lineFeed = result->find('\n');
    ASSERT_NE(lineFeed, std::string::npos);
    EXPECT_EQ(std::string(trimSpace(result->substr(0, lineFeed))), result->substr(lineFeed + 1));
}

TEST(Command, FakeRunnerRecordsCallsAndAnswersInOrder) {
    FakeRunner runner;
    runner.script(std::string("first"));
    runner.script(tl::unexpected(gostd::Error("second failed")));
    EXPECT_EQ(runner.ExecuteWithTimeout(60s, "sw_vers", {"-productVersion"}), "first");
    EXPECT_EQ(runner.ExecuteWithContext(context::Background(), "uname", {}).error().text(), "second failed");
    EXPECT_EQ(runner.ExecuteWithContext(context::Background(), "last", {}).error().text(),
              "fake runner: nothing scripted for last");
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].command.String(), "sw_vers -productVersion");
    EXPECT_TRUE(calls[0].deadline);
    EXPECT_FALSE(calls[1].deadline);
}

}  // namespace
}  // namespace tarvelon::vlib::command
