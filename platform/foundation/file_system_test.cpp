#include "platform/foundation/file_system.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/foundation/file_descriptor.h"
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

TEST(FileSystem, AtomicSaveRemovesTemporariesThatKilledSavesOfTheSameFileLeft) {
    testing::TempRoot root;
    const std::string dir = root.makeDirectory("/d");
    const std::string uuid = "0D4F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
    // What a save killed between create and rename leaves.
    root.writeFile("/d/.daemonconfig.json." + uuid + ".tmp", "{\"half");
    root.writeFile("/d/.daemonconfig.json.1E4F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B.tmp", "");
    // Not temporaries of that file: another file's, and names of other shapes.
    root.writeFile("/d/.EDRConfig.plist." + uuid + ".tmp", "");
    root.writeFile("/d/.daemonconfig.json.not-a-uuid.tmp", "");
    root.writeFile("/d/daemonconfig.json." + uuid + ".tmp", "");
    // A save still running holds its temporary locked: it stays.
    const std::string running = root.writeFile("/d/.daemonconfig.json.2E4F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B.tmp", "");
    FileDescriptor held(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    writeFileAtomically(dir + "/daemonconfig.json", "{}", 0600);
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{
                                      ".EDRConfig.plist." + uuid + ".tmp",
                                      ".daemonconfig.json.2E4F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B.tmp",
                                      ".daemonconfig.json.not-a-uuid.tmp",
                                      "daemonconfig.json",
                                      "daemonconfig.json." + uuid + ".tmp",
                                  }));
    held.reset();
    // The sole writer that cleaned up once already skips the search.
    writeFileAtomically(dir + "/daemonconfig.json", "{}", 0600,
                        {.beforeReplacing = {}, .syncFolder = true, .removeStaleTemporaries = false});
    EXPECT_TRUE(fileExists(running));
    writeFileAtomically(dir + "/daemonconfig.json", "{}", 0600);
    EXPECT_FALSE(fileExists(running));
}

// Two processes saving one file at once: neither save fails because the other's clean-up took its
// temporary for a stale one, and none is left behind.
TEST(FileSystem, ConcurrentAtomicSavesFromTwoProcessesAllSucceed) {
    testing::TempRoot root;
    const std::string dir = root.makeDirectory("/d");
    const std::string path = dir + "/EDRConfig.plist";
    constexpr int kSaves = 300;
    auto saveMany = [&](char tag) {
        int failures = 0;
        for (int i = 0; i < kSaves; ++i) {
            try {
                writeFileAtomically(path, std::string(1000, tag), 0644);
            } catch (const FileError&) {
                ++failures;
            }
        }
        return failures;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(saveMany('b') == 0 ? 0 : 1);
    EXPECT_EQ(saveMany('a'), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"EDRConfig.plist"});
    const std::string content = readFile(path);
    EXPECT_TRUE(content == std::string(1000, 'a') || content == std::string(1000, 'b'));
}

TEST(FileSystem, DurableWriteRemovesWhatItCouldNotFinish) {
    testing::TempRoot root;
    const std::string dir = root.makeDirectory("/d");
    writeFileDurably(dir + "/p", "payload", 0600);
    EXPECT_EQ(readFile(dir + "/p"), "payload");
    // A file-size limit below the payload fails the write part-way, as a full disk does.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        writeFileDurably(dir + "/q", std::string(100000, 'x'), 0600);
        ADD_FAILURE() << "wrote past the limit";
    } catch (const FileError& e) {
        EXPECT_EQ(e.errorNumber(), EFBIG);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(fileExists(dir + "/q"));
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
