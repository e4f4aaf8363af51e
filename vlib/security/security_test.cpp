#include "vlib/security/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_root.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::vlib::security {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(AclControl, ChmodLogsGosModeTextAndChangesTheMode) {
    testing::TempRoot root;
    const auto file = root.writeFile("/file", "x");
    log::fakes::LogCapture capture;
    AclControl control;

    ASSERT_TRUE(control.Chmod(file, 0755));
    EXPECT_EQ(modeOf(file), 0755);
    ASSERT_TRUE(control.Chmod(file, 0600));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(capture.entries(), (std::vector<std::string>{"debug chmod " + file + ": -rwxr-xr-x",
                                                           "debug chmod " + file + ": -rw-------"}));
}

TEST(AclControl, ChmodFailureCarriesTheSystemError) {
    testing::TempRoot root;
    const auto missing = root("/missing");
    auto result = AclControl().Chmod(missing, 0644);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unable to chmod " + missing + ": no such file or directory");
    EXPECT_TRUE(result.error().is(gostd::ErrorKind::notExist));
}

TEST(AclControl, TakingOwnershipSucceedsWithoutDoingAnything) {
    EXPECT_TRUE(AclControl().TakeOwnershipAsCurrentUser("/nonexistent"));
}

}  // namespace
}  // namespace tarvelon::vlib::security
