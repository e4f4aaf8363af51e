// Crash capture across real processes: the child program configures the reporter, so it runs as a
// watcher whose worker copy then fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"
#include "vlib/bugsnag/crash_monitor.h"

extern char** environ;

namespace tarvelon::vlib::bugsnag {
namespace {

using nlohmann::json;

class CrashCaptureTest : public ::testing::Test {
protected:
    CrashCaptureTest() {
        auto record = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            (request.path == "/notify" ? notify_ : sessions_).push_back(json::parse(request.body, nullptr, false));
            response.set_content("OK", "text/plain");
        };
        server_.handle().Post("/notify", record);
        server_.handle().Post("/sessions", record);
        server_.start();
    }

    testing::ProcessResult run(const std::string& mode) {
        return testing::runProcess({CRASH_CHILD, mode, server_.url("/notify"), server_.url("/sessions")});
    }

    std::vector<json> notify() {
        std::lock_guard lock(mutex_);
        return notify_;
    }

    testing::TempRoot root_;
    testing::TestHttpServer server_;
    std::mutex mutex_;
    std::vector<json> notify_;
    std::vector<json> sessions_;
};

TEST_F(CrashCaptureTest, WorkerFaultsAreReportedByTheWatcher) {
    struct Case {
        std::string mode;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {"terminate", 128 + SIGABRT, "std::terminate called without an active exception"},
        {"throw", 128 + SIGABRT, "uncaught exception: worker failed badly"},
        {"segv", 128 + SIGSEGV, "runtime error: fatal signal SIGSEGV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::size_t before = notify().size();
        const auto result = run(c.mode);
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
        // The watcher relays the worker's panic text.
        EXPECT_NE(result.standardError.find("panic: " + c.message), std::string::npos) << result.standardError;
        const auto reports = notify();
        ASSERT_EQ(reports.size(), before + 1) << result.standardError;
        const json& event = reports.back()["events"][0];
        EXPECT_EQ(event["exceptions"][0]["errorClass"], "agent crash");
        EXPECT_EQ(event["exceptions"][0]["message"], c.message);
        EXPECT_EQ(event["unhandled"], true);
        EXPECT_EQ(event["severity"], "error");
        EXPECT_EQ(event["severityReason"]["type"], "unhandledPanic");
        EXPECT_EQ(event["app"]["type"], "TarvelonAgent");
        EXPECT_FALSE(event["exceptions"][0]["stacktrace"].empty());
    }
    // Watcher and worker each registered their start-up session.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(sessions_.size(), 2 * cases.size());
}

TEST_F(CrashCaptureTest, MemoryExhaustionIsLoggedButFilteredOut) {
    const auto result = run("oom");
    EXPECT_EQ(result.exitStatus, 128 + SIGABRT);
    EXPECT_NE(result.standardError.find("out of memory allocating heap arena"), std::string::npos);
    EXPECT_NE(result.standardError.find("suppressing filtered agent crash BugSnag event"), std::string::npos)
        << result.standardError;
    EXPECT_TRUE(notify().empty());
}

TEST_F(CrashCaptureTest, OrdinaryExitsAreNotCrashes) {
    EXPECT_EQ(run("exit3").exitStatus, 3);
    const auto result = run("ok");
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(notify().empty());
}

TEST_F(CrashCaptureTest, TerminationSignalsReachTheWorker) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string notifyURL = server_.url("/notify");
    const std::string sessionsURL = server_.url("/sessions");
    std::vector<std::string> arguments{CRASH_CHILD, "wait", notifyURL, sessionsURL};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t watcher = 0;
    ASSERT_EQ(::posix_spawn(&watcher, CRASH_CHILD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Standard output belongs to the worker: it says when it handles SIGTERM.
    std::string output;
    char buffer[256];
    while (output.find("ready\n") == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(output.find("ready\n"), std::string::npos);
    ASSERT_EQ(::kill(watcher, SIGTERM), 0);
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_NE(output.find("worker got SIGTERM"), std::string::npos);
    EXPECT_TRUE(notify().empty());
}

TEST(CrashText, OnlyFaultsWithAMarkerAreCrashes) {
    const std::string tail = "log line\npanic: boom\n\nmain\n\t/bin/x+0x10\n";
    EXPECT_EQ(crashText(tail, SIGSEGV).value_or(""), "panic: boom\n\nmain\n\t/bin/x+0x10\n");
    EXPECT_EQ(crashText(tail, 2 << 8).value_or(""), "panic: boom\n\nmain\n\t/bin/x+0x10\n");
    EXPECT_FALSE(crashText(tail, 0));
    EXPECT_FALSE(crashText("no marker", SIGSEGV));

    const auto parsed = parseCrash("panic: boom\n\nmain\n\t/bin/x+0x10\n/lib/libc.so.6(abort+0x12) [0x7f]\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->message, "boom");
    ASSERT_EQ(parsed->frames.size(), 2u);
    EXPECT_EQ(parsed->frames[0].method, "main");
    EXPECT_EQ(parsed->frames[0].file, "/bin/x");
    EXPECT_TRUE(parsed->frames[0].inProject);
    EXPECT_EQ(parsed->frames[1].method, "abort");
    EXPECT_EQ(parsed->frames[1].file, "/lib/libc.so.6");
    EXPECT_FALSE(parseCrash("fatal error: something"));
}

}  // namespace
}  // namespace tarvelon::vlib::bugsnag
