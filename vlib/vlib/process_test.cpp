#include "vlib/vlib/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_root.h"

namespace tarvelon::vlib::vlib {
namespace {

TEST(Processes, FoundByExecutableAndKilled) {
    tarvelon::testing::TempRoot root;
    // A copy of sleep under the root: no other process runs this very path.
    const std::string executable = root.makeDirectory("/bin") + "/sleeper";
    std::filesystem::copy_file("/bin/sleep", executable);
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);

    char* const argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("600"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, executable.c_str(), nullptr, nullptr, argv, environ), 0);
    // Ends and reaps the child on every way out of the test.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};

    // Relative paths are made absolute against the working directory.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    auto pids = GetPidsByExePath("./bin/../bin/sleeper");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(pids);
    EXPECT_EQ(*pids, std::vector<std::int32_t>{child});
    EXPECT_TRUE(GetPidsByExePath(root("/bin/other"))->empty());

    ASSERT_TRUE(KillProcessByPid(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.reaped = true;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // A pid above the system's maximum is no process: the existence check's error comes back.
    std::ifstream maximum("/proc/sys/kernel/pid_max");
    std::int64_t pidMax = 0;
    maximum >> pidMax;
    ASSERT_GT(pidMax, 0);
    auto gone = KillProcessByPid(static_cast<std::int32_t>(pidMax + 1));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "no such process");
}

TEST(Processes, PidsOfZeroAndBelowRefused) {
    for (std::int32_t pid : {0, -1, -12345}) {
        auto killed = KillProcessByPid(pid);
        ASSERT_FALSE(killed);
        EXPECT_EQ(killed.error().text(), "invalid process id " + std::to_string(pid));
    }
}

}  // namespace
}  // namespace tarvelon::vlib::vlib
