#include "vlib/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "testing/temp_root.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::vlib::process {
namespace {

// A copy of sleep under a chosen file name, running until the object goes.
class NamedProcess {
public:
    NamedProcess(const tarvelon::testing::TempRoot& root, const std::string& name) {
        const std::string path = root.makeDirectory("/bin") + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
        char* envp[] = {nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp), 0);
    }
    ~NamedProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

TEST(ProcessTest, FindsByShortOrExecutableNameIgnoringCase) {
    tarvelon::testing::TempRoot root;
    const NamedProcess agent(root, "TarvelonAgent");
    // 19 characters: the kernel's short name is cut, the executable's name is whole.
    const NamedProcess extension(root, "com.tarvelon.sysext");

    EXPECT_THAT(Find("tarvelonagent"), ::testing::Contains(agent.pid()));
    EXPECT_THAT(Find("TARVELONAGENT"), ::testing::Contains(agent.pid()));
    // Contains, not only this one: the end-to-end tests run the real extension beside this test.
    EXPECT_THAT(Find("com.tarvelon.sysext"), ::testing::Contains(extension.pid()));
    EXPECT_TRUE(Find("com.tarvelon.sy").empty());
    EXPECT_TRUE(Exists("TarvelonAgent"));
    EXPECT_FALSE(Exists("TarvelonAgentX"));
}

TEST(ProcessTest, AListingFailureFindsNothing) {
    log::fakes::LogCapture capture;
    EXPECT_TRUE(Find("sleep", "/nonexistent-proc").empty());
    EXPECT_THAT(capture.entries(),
                ::testing::Contains("warn unable to enumerate list of current processes: open /nonexistent-proc: no "
                                    "such file or directory"));
}

}  // namespace
}  // namespace tarvelon::vlib::process
