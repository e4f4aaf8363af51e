// The Full Disk Access probe against real files under a temporary root.

#include "common/permissions/full_disk_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

using ::testing::ElementsAre;

constexpr const char* kProbed = "/Library/Preferences/com.apple.TimeMachine.plist";
constexpr const char* kChecking = "Bundle ID <unknown> is checking for Full Disk Access";

TEST(FullDiskAccess, AnswersFromWhatTheProbedPathHolds) {
    struct Case {
        const char* name;
        void (*prepare)(const testing::TempRoot&);
        bool expected;
        std::string line;
    };
    const Case cases[] = {
        {"missing", [](const testing::TempRoot& root) { root.makeDirectory("/Library/Preferences"); }, false,
         "File com.apple.TimeMachine.plist unexpectedly missing, FDA check failed"},
        {"empty file", [](const testing::TempRoot& root) { root.writeFile(kProbed, ""); }, true,
         "Successfully read from com.apple.TimeMachine.plist"},
        {"a file", [](const testing::TempRoot& root) { root.writeFile(kProbed, "bplist00"); }, true,
         "Successfully read from com.apple.TimeMachine.plist"},
        {"a folder", [](const testing::TempRoot& root) { root.makeDirectory(kProbed); }, false,
         "Failed to read from com.apple.TimeMachine.plist: Is a directory"},
        // Nobody writes to it: the probe must neither hang nor count it as unreadable.
        {"a FIFO",
         [](const testing::TempRoot& root) {
             root.makeDirectory("/Library/Preferences");
             ASSERT_EQ(::mkfifo(root(kProbed).c_str(), 0644), 0);
         },
         true, "Successfully read from com.apple.TimeMachine.plist"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        testing::TempRoot root;
        testing::LogCapture logs;
        test.prepare(root);
        EXPECT_EQ(hasFullDiskAccess(), test.expected);
        EXPECT_THAT(logs.messages("full-disk-access"), ElementsAre(kChecking, test.line));
    }
}

// Without the grant the file exists but cannot be opened. Root opens anything, so a root test run
// probes from a child that has given up root first.
TEST(FullDiskAccess, AnUnreadableFileIsNoAccess) {
    testing::TempRoot root;
    root.writeFile(kProbed, "bplist00");
    ASSERT_EQ(::chmod(root(kProbed).c_str(), 0), 0);
    const std::string line = "Could not get file handle for com.apple.TimeMachine.plist; FDA is not enabled";
    if (::geteuid() != 0) {
        testing::LogCapture logs;
        EXPECT_FALSE(hasFullDiskAccess());
        EXPECT_THAT(logs.messages("full-disk-access"), ElementsAre(kChecking, line));
        return;
    }
    for (const std::string& folder : {root.path(), root("/Library"), root("/Library/Preferences")}) {
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testing::LogCapture logs;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const bool access = hasFullDiskAccess();
        const bool logged = logs.messages("full-disk-access") == std::vector<std::string>{kChecking, line};
        ::_exit(access ? 1 : logged ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: access granted, 2: other log lines, 3: could not drop root";
}

}  // namespace
}  // namespace tarvelon::common
