#include "platform/foundation/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/root_path.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::foundation {
namespace {

TEST(FileSystem, ReadsWholeFilesAndReportsDirectoriesAsReadErrors) {
    testing::TempRoot root;
    const std::string file = root.writeFile("/a/f", std::string("x\0y", 3));
    EXPECT_EQ(readFile(file), std::string("x\0y", 3));
    EXPECT_THAT([&] { readFile(root("/a")); },
                ::testing::Throws<FileError>(::testing::Property(&FileError::errorNumber, EISDIR)));
    ASSERT_EQ(::mkfifo(root("/fifo").c_str(), 0600), 0);
    // Must fail at once, not wait for a writer.
    EXPECT_THAT([&] { readFile(root("/fifo")); },
                ::testing::Throws<FileError>(::testing::Property(&FileError::errorNumber, EINVAL)));
    EXPECT_THAT([&] { readFile(root("/missing")); },
                ::testing::Throws<FileError>(::testing::Property(&FileError::errorNumber, ENOENT)));
}

TEST(FileSystem, AtomicWriteReplacesWithModeAndCreatesNoFolder) {
    testing::TempRoot root;
    const std::string dir = root.makeDirectory("/d");
    writeFileAtomically(dir + "/f", "one", 0600);
    writeFileAtomically(dir + "/f", "two", 0600);
    EXPECT_EQ(readFile(dir + "/f"), "two");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"f"});  // no temporary left behind
    EXPECT_THROW(writeFileAtomically(root("/nofolder/f"), "x"), FileError);
    EXPECT_FALSE(fileExists(root("/nofolder")));
}

TEST(FileSystem, RemoveNeverFollowsSymbolicLinks) {
    testing::TempRoot root;
    const std::string target = root.makeDirectory("/target");
    root.writeFile("/target/keep", "k");
    const std::string dir = root.makeDirectory("/dir");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    removeItem(dir);
    EXPECT_FALSE(fileExists(dir));
    EXPECT_EQ(readFile(target + "/keep"), "k");
}

TEST(FileSystem, ParentPathOfBareNamesAndChildrenOfTheRoot) {
    EXPECT_EQ(parentPath("name"), ".");
    EXPECT_EQ(parentPath("/name"), "/");
    EXPECT_EQ(parentPath("/a/b/c"), "/a/b");
    EXPECT_EQ(parentPath("a/b"), "a");
}

TEST(FileSystem, RootedPathsFollowTheRootFolder) {
    {
        testing::TempRoot root;
        EXPECT_EQ(rootedPath("/Library/X"), root.path() + "/Library/X");
    }
    EXPECT_EQ(rootedPath("/Library/X"), "/Library/X");
}

TEST(FileSystem, ListsHiddenEntriesInNameOrder) {
    testing::TempRoot root;
    root.writeFile("/d/b", "");
    root.writeFile("/d/.h", "");
    root.makeDirectory("/d/a");
    EXPECT_EQ(listDirectory(root("/d")), (std::vector<std::string>{".h", "a", "b"}));
}

}  // namespace
}  // namespace tarvelon::platform::foundation
