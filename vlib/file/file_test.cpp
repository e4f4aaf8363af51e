#include "vlib/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "vlib/file/test_log.h"

namespace tarvelon::vlib::file {
namespace {

namespace fnd = platform::foundation;
using gostd::ErrorKind;

class FileOperations : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/agent");
};

TEST_F(FileOperations, FailuresNameOperationPathAndSystemCause) {
    root.writeFile("/agent/full/x", "x");
    root.writeFile("/agent/plain", "x");
    const std::string missing = dir + "/missing";
    const std::string full = dir + "/full";
    const std::string plain = dir + "/plain";
    struct Case {
        std::string name;
        Error error;
        std::string text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"open", Open(missing, O_RDONLY, 0).error(), "unable to open " + missing + ": no such file or directory",
         ErrorKind::notExist},
        {"read", Read(missing, 10).error(), "unable to open " + missing + ": no such file or directory",
         ErrorKind::notExist},
        {"read folder", Read(dir, 10).error(), "unable to read " + dir + ": read " + dir + ": is a directory",
         ErrorKind::other},
        {"write under file", Write(plain + "/x", "y", 0600).error(), "unable to open " + plain + "/x: not a directory",
         ErrorKind::other},
        {"remove full folder", Remove(full).error(), "unable to delete " + full + ": directory not empty",
         ErrorKind::exist},
        {"mkdir over file", MkdirAll(plain, 0755).error(), "unable to mkdir " + plain + ": not a directory",
         ErrorKind::other},
        {"mkdir below file", MkdirAll(plain + "/a/b", 0755).error(),
         "unable to mkdir " + plain + "/a/b: not a directory", ErrorKind::other},
        {"rename missing", Rename(missing, dir + "/new").error(),
         "unable to rename " + missing + " to " + dir + "/new: no such file or directory", ErrorKind::notExist},
        {"stat missing", Stat(missing).error(), "unable to stat " + missing + ": no such file or directory",
         ErrorKind::notExist},
        {"truncate folder", Truncate(dir, 0).error(), "unable to truncate " + dir + ": is a directory",
         ErrorKind::other},
        {"create in missing folder", Create(missing + "/x").error(),
         "unable to create " + missing + "/x: no such file or directory", ErrorKind::notExist},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text) << c.name;
        if (c.kind != ErrorKind::other) {
            EXPECT_TRUE(c.error.is(c.kind)) << c.name;
        }
    }
    EXPECT_TRUE(fnd::fileExists(full + "/x"));
}

TEST_F(FileOperations, MissingPathsAreSuccessForDeletionAndTruncation) {
    EXPECT_TRUE(Remove(dir + "/missing"));
    EXPECT_TRUE(RemoveAll(dir + "/missing/below"));
    EXPECT_TRUE(Truncate(dir + "/missing", 0));
    EXPECT_FALSE(fnd::fileExists(dir + "/missing"));
}

TEST_F(FileOperations, ReadCutsSilentlyAtTheLimit) {
    const std::string path = root.writeFile("/agent/twenty", "01234567890123456789");
    EXPECT_EQ(Read(path, 10).value(), "0123456789");
    EXPECT_EQ(Read(path, 100).value(), "01234567890123456789");
    EXPECT_EQ(Read(path, 0).value(), "");
}

TEST_F(FileOperations, WriteReplacesAppendAddsWithTheGivenMode) {
    const std::string path = dir + "/state";
    ASSERT_TRUE(Write(path, "first", 0640));
    ASSERT_TRUE(Append(path, "+more", 0600));
    EXPECT_EQ(fnd::readFile(path), "first+more");
    ASSERT_TRUE(Write(path, "new", 0600));
    EXPECT_EQ(fnd::readFile(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);  // the mode of creation stays
}

TEST_F(FileOperations, RemoveAllDeletesLinksNeverWhatTheyPointAt) {
    const std::string outside = root.makeDirectory("/outside");
    root.writeFile("/outside/keep", "k");
    root.writeFile("/agent/tree/a/b/file", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (dir + "/tree/filelink").c_str()), 0);

    ASSERT_TRUE(RemoveAll(dir + "/tree"));
    EXPECT_FALSE(fnd::fileExists(dir + "/tree"));
    EXPECT_EQ(fnd::readFile(outside + "/keep"), "k");

    // A link given as the path itself is removed as a link.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/top").c_str()), 0);
    ASSERT_TRUE(RemoveAll(dir + "/top"));
    EXPECT_EQ(fnd::readFile(outside + "/keep"), "k");
}

TEST_F(FileOperations, MkdirAllCreatesParentsAndAcceptsExistingFolders) {
    ASSERT_TRUE(MkdirAll(dir + "/a/b/c", 0700));
    EXPECT_TRUE(fnd::isDirectory(dir + "/a/b/c"));
    EXPECT_TRUE(MkdirAll(dir + "/a/b", 0700));
}

TEST_F(FileOperations, StatKeepsThePlatformStatus) {
    const std::string path = root.writeFile("/agent/info.txt", "12345");
    auto info = Stat(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "info.txt");
    EXPECT_EQ(info->size(), 5);
    EXPECT_TRUE(info->isRegular());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(info->status.st_ino, st.st_ino);
    EXPECT_EQ(info->status.st_dev, st.st_dev);
    EXPECT_EQ(info->status.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    if (info->birthTime) {
        EXPECT_LE(info->birthTime->tv_sec, st.st_mtim.tv_sec);
    }
    EXPECT_TRUE(Stat(dir)->isDir());
}

TEST_F(FileOperations, OperationsLogWhatTheyDoAndTheCloseFunctionWarns) {
    const std::string path = root.writeFile("/agent/f", "x");
    testlog::CapturedLog log;
    ASSERT_TRUE(Read(path, 10));
    ASSERT_TRUE(Remove(path));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"trace: reading " + path, "trace: opening " + path,
                                                     "trace: closing " + path, "debug: deleting " + path}));

    log.clear();
    auto opened = Create(path);
    ASSERT_TRUE(opened);
    ::close(opened->fd());  // closed behind its back: the close function's close fails
    opened->close();
    opened->close();  // once only
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"trace: creating " + path, "trace: closing " + path,
                                                     "warn: unable to close " + path + ": bad file descriptor"}));
}

TEST(FilePaths, JoinCleansAsGoDoes) {
    EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(joinPath("./x/", "y"), "x/y");
    EXPECT_EQ(joinPath("/a/b", "../c"), "/a/c");
    EXPECT_EQ(joinPath("/", ".."), "/");
    EXPECT_EQ(joinPath("", "b"), "b");
    EXPECT_EQ(baseName("/a/b/"), "b");
    EXPECT_EQ(baseName(""), ".");
}

}  // namespace
}  // namespace tarvelon::vlib::file
