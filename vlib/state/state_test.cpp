#include "vlib/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "vlib/file/test_log.h"

namespace tarvelon::vlib::state {
namespace {

namespace fnd = platform::foundation;

struct Counts {
    std::int64_t Checks = 0;
    std::string Version;
    static constexpr auto jsonFields() {
        return json::fields(&Counts::Checks, "checks", &Counts::Version, "version,omitempty");
    }
};

class StateFiles : public ::testing::Test {
protected:
    mode_t modeOf(const std::string& p) const {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode;
    }

    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/agent");
    std::string path = dir + "/TarvelonUpdater.state";
};

TEST_F(StateFiles, SaveReplacesTheFileWholeWithMode0600AndTabs) {
    const std::string elsewhere = root.writeFile("/elsewhere", "not ours");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    testlog::CapturedLog log(log::Level::warn);

    Save(path, Counts{3, "1.0"});

    EXPECT_EQ(fnd::readFile(path), "{\n\t\"checks\": 3,\n\t\"version\": \"1.0\"\n}");
    EXPECT_TRUE(S_ISREG(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 07777, 0600);
    EXPECT_EQ(fnd::readFile(elsewhere), "not ours");
    EXPECT_EQ(fnd::listDirectory(dir), std::vector<std::string>{"TarvelonUpdater.state"});
    EXPECT_TRUE(log.lines().empty());

    Counts loaded;
    Load(path, loaded);
    EXPECT_EQ(loaded.Checks, 3);
    EXPECT_EQ(loaded.Version, "1.0");
}

TEST_F(StateFiles, FailuresAreLoggedNeverReturned) {
    testlog::CapturedLog log(log::Level::warn);
    Save(dir + "/missing/x.state", Counts{1, ""});
    Counts kept{7, "v"};
    Load(path, kept);  // a missing file is silently ignored

    const std::string corrupt = "{\"checks\": 9, \"version\": ";
    fnd::writeFile(path, corrupt);
    Load(path, kept);
    EXPECT_EQ(kept.Checks, 7);
    EXPECT_EQ(fnd::readFile(path), corrupt);

    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warn: unable to update " + dir + "/missing/x.state: no such file or directory",
                               "warn: unable to parse " + path + ": unexpected end of JSON input: " + corrupt,
                           }));
}

TEST_F(StateFiles, LoadReadsAtMostEightMebibytes) {
    std::string huge = "{\"version\": \"" + std::string(kMaxStateSize, 'v') + "\"}";
    fnd::writeFile(path, huge);
    testlog::CapturedLog log(log::Level::warn);
    Counts kept{1, "v"};
    Load(path, kept);
    EXPECT_EQ(kept.Version, "v");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].find("unexpected end of JSON input") != std::string::npos);
    EXPECT_LT(log.lines()[0].size(), 5000u);
}

}  // namespace
}  // namespace tarvelon::vlib::state
