// Crash capture across real processes: the child program configures the reporter, so it runs as a
// watcher whose worker copy then fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"
#include "vlib/bugsnag/crash_monitor.h"

extern char** environ;

namespace tarvelon::vlib::bugsnag {
namespace {

using nlohmann::json;

// The pid of "worker <pid>" in the worker's output; 0 without one.
pid_t workerPid(const std::string& output) {
    const auto at = output.find("worker ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(output.c_str() + at + 7));
}

// Whether the process (not a child of this one) ends, or is only left for its reaper, within the
// time given.
bool ended(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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

    // The child program as a watcher, its standard output (the worker's) on a pipe.
    struct Watcher {
        pid_t pid = 0;
        platform::foundation::FileDescriptor out;
        std::string output;

        // Reads until the output holds `text` (none: to its end); false at its end.
        bool readUntil(std::optional<std::string_view> text) {
            char buffer[256];
            while (!text || output.find(*text) == std::string::npos) {
                const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
                if (n <= 0) return false;
                output.append(buffer, static_cast<std::size_t>(n));
            }
            return true;
        }
        void readToEnd() { readUntil(std::nullopt); }
    };
    Watcher start(const std::string& mode) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments{CRASH_CHILD, mode, server_.url("/notify"), server_.url("/sessions")};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        Watcher watcher;
        EXPECT_EQ(::posix_spawn(&watcher.pid, CRASH_CHILD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        watcher.out = platform::foundation::FileDescriptor(out[0]);
        return watcher;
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
    auto watcher = start("wait");
    ASSERT_TRUE(watcher.readUntil("ready\n"));
    ASSERT_EQ(::kill(watcher.pid, SIGTERM), 0);
    watcher.readToEnd();
    int status = 0;
    ASSERT_EQ(::waitpid(watcher.pid, &status, 0), watcher.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_NE(watcher.output.find("worker got SIGTERM"), std::string::npos);
    EXPECT_TRUE(notify().empty());
}

// A watcher killed outright (launchd's SIGKILL, kill -9) takes its worker along, also one that it
// left before the worker had set itself up: an orphaned worker would go on writing the service's
// files and keep its launchd job loaded.
TEST_F(CrashCaptureTest, AWorkerEndsWithItsKilledWatcher) {
    struct Case {
        std::string mode;
        std::string setUp;  // what the worker has printed when its watcher is killed
        std::chrono::seconds within;
    };
    // "late": the worker waits a second before it configures the reporter.
    for (const Case& c :
         {Case{"wait", "ready\n", std::chrono::seconds(1)}, Case{"late", "\n", std::chrono::seconds(3)}}) {
        SCOPED_TRACE(c.mode);
        auto watcher = start(c.mode);
        ASSERT_TRUE(watcher.readUntil(c.setUp)) << watcher.output;
        const pid_t worker = workerPid(watcher.output);
        ASSERT_GT(worker, 0) << watcher.output;
        ASSERT_EQ(::kill(watcher.pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(watcher.pid, &status, 0), watcher.pid);
        const bool gone = ended(worker, c.within);
        if (!gone) ::kill(worker, SIGKILL);
        EXPECT_TRUE(gone);
        // The late worker never got as far as its work.
        watcher.readToEnd();
        EXPECT_EQ(watcher.output.find("ready") != std::string::npos, c.mode == "wait") << watcher.output;
    }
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
