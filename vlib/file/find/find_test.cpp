#include "vlib/file/find/find.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>

#include "testing/temp_root.h"

namespace tarvelon::vlib::find {
namespace {

std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

class Find : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/agent");
};

TEST_F(Find, SuffixIsLiteralAnchoredAndRecursive) {
    for (const auto* name : {"a.log", "a.log.gz", "sub/b.log", "sub/deeper/c.log", "xlog", "d.LOG", "sub/e.txt"}) {
        root.writeFile(std::string("/agent/") + name, "x");
    }
    EXPECT_EQ(sorted(Suffix(dir, ".log", 128).value()),
              (std::vector<std::string>{dir + "/a.log", dir + "/sub/b.log", dir + "/sub/deeper/c.log"}));
    EXPECT_EQ(sorted(Suffix(dir, ".log.gz", 128).value()), std::vector<std::string>{dir + "/a.log.gz"});
    // The folder is joined as Go joins paths.
    EXPECT_EQ(Suffix(dir + "/sub/deeper/", ".log", 128).value(), std::vector<std::string>{dir + "/sub/deeper/c.log"});
}

TEST_F(Find, OneLimitForTheWholeSearch) {
    for (const auto* name : {"1.log", "2.log", "sub/3.log", "sub/4.log", "sub/5.log"}) {
        root.writeFile(std::string("/agent/") + name, "x");
    }
    EXPECT_EQ(Suffix(dir, ".log", 2).value().size(), 2u);
    EXPECT_EQ(Suffix(dir, ".log", 4).value().size(), 4u);
    EXPECT_TRUE(Suffix(dir, ".log", 0).value().empty());
}

TEST_F(Find, LinksAreNotFollowedAndCountAsFiles) {
    const std::string outside = root.makeDirectory("/outside");
    root.writeFile("/outside/hidden.log", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/folder-link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/named.log").c_str()), 0);
    EXPECT_EQ(Suffix(dir, ".log", 128).value(), std::vector<std::string>{dir + "/named.log"});
}

TEST_F(Find, PatternFailures) {
    const std::string file = root.writeFile("/agent/plain", "x");
    const re2::RE2 pattern("x");
    auto notFolder = Pattern(file, &pattern, 10);
    ASSERT_FALSE(notFolder);
    EXPECT_EQ(notFolder.error().text(), "unable to list " + file + ": invalid directory");

    auto missing = Pattern(dir + "/missing", &pattern, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "unable to open " + dir + "/missing: no such file or directory");

    auto none = Pattern(dir, nullptr, 10);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "unable to find <nil> in " + dir + ": invalid pattern");

    const re2::RE2 broken("(", re2::RE2::Quiet);
    EXPECT_EQ(Pattern(dir, &broken, 10).error().text(), "unable to find ( in " + dir + ": invalid pattern");
}

TEST_F(Find, PatternsUseGoSyntaxUnanchored) {
    for (const auto* name : {"TarvelonAgent.log", "TarvelonUpdater.log", "other.txt"}) {
        root.writeFile(std::string("/agent/") + name, "x");
    }
    const re2::RE2 pattern(R"(Agent|Upd\w+\.log)");
    EXPECT_EQ(sorted(Pattern(dir, &pattern, 10).value()),
              (std::vector<std::string>{dir + "/TarvelonAgent.log", dir + "/TarvelonUpdater.log"}));
}

TEST_F(Find, OnlyTheFirstEntriesOfAFolderAreLookedAt) {
    for (std::size_t i = 0; i < kMaxEntriesPerFolder + 20; ++i) {
        root.writeFile("/agent/" + std::to_string(i) + ".log", "");
    }
    EXPECT_EQ(Suffix(dir, ".log", 100000).value().size(), kMaxEntriesPerFolder);
}

}  // namespace
}  // namespace tarvelon::vlib::find
