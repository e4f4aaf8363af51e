#include "platform/gostd/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

namespace tarvelon::platform::gostd {
namespace {

TEST(GoFileMode, PrintsGosLetters) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {S_IFREG | 0755, "-rwxr-xr-x"},
        {S_IFREG | 0600, "-rw-------"},
        {0644, "-rw-r--r--"},
        {0, "----------"},
        {S_IFDIR | 0755, "drwxr-xr-x"},
        {S_IFLNK | 0777, "Lrwxrwxrwx"},
        {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
        {S_IFDIR | S_ISGID | S_ISVTX | 01777, "dgtrwxrwxrwx"},
        {S_IFCHR | 0620, "Dcrw--w----"},
        {S_IFBLK | 0660, "Drw-rw----"},
        {S_IFIFO | 0644, "prw-r--r--"},
        {S_IFSOCK | 0755, "Srwxr-xr-x"},
    };
    for (const auto& [mode, text] : cases) {
        EXPECT_EQ(fileModeString(mode), text) << std::oct << mode;
    }
}

TEST(GoProcessState, ExitStatusesAndSignals) {
    EXPECT_EQ(processStateString(0), "exit status 0");
    EXPECT_EQ(processStateString(1 << 8), "exit status 1");
    EXPECT_EQ(processStateString(255 << 8), "exit status 255");
    EXPECT_EQ(processStateString(SIGKILL), "signal: killed");
    EXPECT_EQ(processStateString(SIGTERM), "signal: terminated");
    EXPECT_EQ(processStateString(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
    EXPECT_EQ(signalName(64), "signal 64");
}

}  // namespace
}  // namespace tarvelon::platform::gostd
