#include "sysext/mounts/directory_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class DirectoryWalkerTest : public ::testing::Test {
protected:
    // Files and folders under the volume /V ("a/b/" is a folder).
    void make(const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            if (path.ends_with("/")) {
                root.makeDirectory("/V/" + path);
            } else {
                root.writeFile("/V/" + path, "x");
            }
        }
    }
    std::string volume() const { return root("/V"); }
    std::string at(const std::string& relative) const { return root("/V/" + relative); }
    std::size_t indexOf(const DirectoryWalkResult& result, const std::string& relative) const {
        const auto found = std::find(result.entries.begin(), result.entries.end(), at(relative));
        EXPECT_NE(found, result.entries.end()) << relative;
        return static_cast<std::size_t>(found - result.entries.begin());
    }

    testing::TempRoot root;
    testing::LogCapture logs;
};

TEST_F(DirectoryWalkerTest, ListsAFlatVolumeWithoutANote) {
    make({"a.pkg", ".hidden", "folder/"});
    const auto result = DirectoryWalker::walk(volume(), 6, 500);
    EXPECT_THAT(result.entries, UnorderedElementsAre(at("a.pkg"), at(".hidden"), at("folder")));
    EXPECT_EQ(result.topLevelEntries, result.entries);
    EXPECT_EQ(result.note, std::nullopt);
}

TEST_F(DirectoryWalkerTest, TheBudgetIsCheckedBeforeEachEntry) {
    struct Case {
        int files;
        std::size_t listed;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {500, 500, std::nullopt},
        {501, 500, "Truncated: node budget (500) reached; tree not fully walked."},
    };
    for (const auto& c : cases) {
        testing::TempRoot fresh;
        for (int i = 0; i < c.files; ++i) fresh.writeFile("/V/f" + std::to_string(i), "");
        const auto result = DirectoryWalker::walk(fresh("/V"), 6, 500);
        EXPECT_EQ(result.entries.size(), c.listed) << c.files;
        EXPECT_EQ(result.topLevelEntries.size(), c.listed) << c.files;
        EXPECT_EQ(result.note, c.note) << c.files;
    }
}

TEST_F(DirectoryWalkerTest, ListsDownToTheDepthLimitAndNoFurther) {
    make({"1/2/3/4/5/6/7/8/"});
    const auto result = DirectoryWalker::walk(volume(), 6, 500);
    EXPECT_THAT(result.entries,
                ElementsAre(at("1"), at("1/2"), at("1/2/3"), at("1/2/3/4"), at("1/2/3/4/5"), at("1/2/3/4/5/6")));
    EXPECT_EQ(result.note, std::nullopt);
}

TEST_F(DirectoryWalkerTest, BundleResourcesAreListedAfterEverythingElseAndLinksAreNotEntered) {
    make({"X.app/Contents/Info.plist", "X.app/Contents/Resources/icon.icns", "X.app/Contents/Resources/deep/a/b",
          "Y.app/contents/RESOURCES/bg.png", "Docs/readme.txt", "Z.app/Contents/", "elsewhere/secret"});
    ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("Z.app/Contents/Resources").c_str()), 0);
    ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("link").c_str()), 0);

    // Depth limit 5: the deferred folder keeps its depth (3), so deep/a (5) is listed, deep/a/b not.
    const auto result = DirectoryWalker::walk(volume(), 5, 500);
    const std::vector<std::string> firstPhase = {"X.app",
                                                 "X.app/Contents",
                                                 "X.app/Contents/Info.plist",
                                                 "X.app/Contents/Resources",
                                                 "Y.app",
                                                 "Y.app/contents",
                                                 "Y.app/contents/RESOURCES",
                                                 "Docs",
                                                 "Docs/readme.txt",
                                                 "Z.app",
                                                 "Z.app/Contents",
                                                 "Z.app/Contents/Resources",
                                                 "elsewhere",
                                                 "elsewhere/secret",
                                                 "link"};
    const std::vector<std::string> deferred = {"X.app/Contents/Resources/icon.icns", "X.app/Contents/Resources/deep",
                                               "X.app/Contents/Resources/deep/a", "Y.app/contents/RESOURCES/bg.png"};
    EXPECT_EQ(result.entries.size(), firstPhase.size() + deferred.size());
    std::size_t lastOfFirst = 0;
    for (const auto& path : firstPhase) lastOfFirst = std::max(lastOfFirst, indexOf(result, path));
    for (const auto& path : deferred) EXPECT_GT(indexOf(result, path), lastOfFirst) << path;
    EXPECT_EQ(result.note, std::nullopt);
}

TEST_F(DirectoryWalkerTest, ABudgetSpentInTheFirstPhaseLeavesDeferredFoldersUnwalked) {
    make({"A.app/Contents/Resources/x"});
    const auto result = DirectoryWalker::walk(volume(), 6, 3);
    EXPECT_THAT(result.entries, ElementsAre(at("A.app"), at("A.app/Contents"), at("A.app/Contents/Resources")));
    EXPECT_EQ(result.note, "Truncated: node budget (3) reached. Contents/Resources directories not fully walked.");
}

TEST_F(DirectoryWalkerTest, AFolderThatCannotBeListedLeavesItsMessageAndTheWalkGoesOn) {
    // A Resources that is a file is deferred like a folder and then cannot be listed.
    make({"B.app/Contents/Resources", "other/file"});
    const auto result = DirectoryWalker::walk(volume(), 6, 500);
    EXPECT_EQ(result.entries.size(), 5u);
    indexOf(result, "other/file");
    EXPECT_EQ(result.note, "Error listing Resources: Not a directory");
    EXPECT_TRUE(logs.contains("Error listing " + at("B.app/Contents/Resources") + ": Not a directory"));

    const auto missing = DirectoryWalker::walk(root("/nowhere"), 6, 500);
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_TRUE(missing.topLevelEntries.empty());
    EXPECT_EQ(missing.note, "Error listing nowhere: No such file or directory");
}

}  // namespace
}  // namespace tarvelon::sysext
