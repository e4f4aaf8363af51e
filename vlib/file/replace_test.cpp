#include "vlib/file/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "vlib/file/rewrite.h"
#include "vlib/file/test_log.h"

namespace tarvelon::vlib::file {
namespace {

namespace fnd = platform::foundation;
using gostd::Error;
using gostd::Result;

// Hands out the given chunks one per read, then an optional failure, then the end.
class ChunkReader : public Reader {
public:
    explicit ChunkReader(std::deque<std::string> chunks, std::optional<Error> failure = {})
        : chunks_(std::move(chunks)), failure_(std::move(failure)) {}
    Result<std::size_t> Read(char* buffer, std::size_t size) override {
        if (chunks_.empty()) {
            if (failure_) return gostd::Unexpected(*failure_);
            return 0;
        }
        std::string chunk = std::move(chunks_.front());
        chunks_.pop_front();
        if (chunk.size() > size) {
            chunks_.push_front(chunk.substr(size));
            chunk.resize(size);
        }
        std::copy(chunk.begin(), chunk.end(), buffer);
        return chunk.size();
    }

private:
    std::deque<std::string> chunks_;
    std::optional<Error> failure_;
};

class StringWriter : public Writer {
public:
    Result<void> Write(std::string_view bytes) override {
        if (fail) return gostd::Unexpected(Error("disk full"));
        text.append(bytes);
        return {};
    }
    std::string text;
    bool fail = false;
};

TEST(ReplaceStream, ReplacesEveryOccurrenceWhereverTheReadsSplitIt) {
    struct Case {
        std::deque<std::string> chunks;
        std::string expected;
        bool found;
    };
    const Case cases[] = {
        {{"key=SECRET; again SECRET"}, "key=[R]; again [R]", true},
        {{"key=SEC", "RET end"}, "key=[R] end", true},                // split across two reads
        {{"S", "E", "C", "R", "E", "T", "!"}, "[R]!", true},          // one byte per read
        {{"SECRE", "TSECRET"}, "[R][R]", true},                       // back to back
        {{"nothing here", " at all"}, "nothing here at all", false},  // copied unchanged
        {{"SECRE"}, "SECRE", false},                                  // cut short at the end
        {{}, "", false},
    };
    for (const auto& c : cases) {
        ChunkReader reader(c.chunks);
        StringWriter writer;
        const auto result = ReplaceStream(reader, writer, 16, "SECRET", "[R]");
        EXPECT_FALSE(result.error) << c.expected;
        EXPECT_EQ(writer.text, c.expected);
        EXPECT_EQ(result.found, c.found) << c.expected;
    }
}

TEST(ReplaceStream, FailuresKeepWhatWasFound) {
    {
        ChunkReader reader({"a SECRET b"});
        StringWriter writer;
        const auto result = ReplaceStream(reader, writer, 6, "SECRET", "x");
        EXPECT_EQ(result.error->text(), "insufficient buffer size");
        EXPECT_FALSE(result.found);
    }
    {
        ChunkReader reader({"SECRET and more"}, Error("read failed"));
        StringWriter writer;
        const auto result = ReplaceStream(reader, writer, 64, "SECRET", "x");
        EXPECT_EQ(result.error->text(), "read failed");
        EXPECT_TRUE(result.found);
    }
    {
        ChunkReader reader({std::string(100, 'a') + "SECRET"});
        StringWriter writer;
        writer.fail = true;
        const auto result = ReplaceStream(reader, writer, 200, "SECRET", "x");
        EXPECT_EQ(result.error->text(), "disk full");
        EXPECT_TRUE(result.found);
    }
    {
        // Empty old bytes occur nowhere: the text must not be filled with replacements.
        ChunkReader reader({"abc", "def"});
        StringWriter writer;
        const auto result = ReplaceStream(reader, writer, 4, "", "[REDACTED]");
        EXPECT_FALSE(result.error);
        EXPECT_FALSE(result.found);
        EXPECT_EQ(writer.text, "abcdef");
    }
}

class InPlace : public ::testing::Test {
protected:
    std::vector<std::string> folderEntries() const {
        auto names = fnd::listDirectory(dir);
        std::sort(names.begin(), names.end());
        return names;
    }
    struct stat statOf(const std::string& path) const {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st;
    }

    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/agent");
    std::string path = dir + "/TarvelonAgent.log";
};

TEST_F(InPlace, MissingFileIsNotFoundWithoutFailure) {
    const auto result = Replace(path, "SECRET", "x");
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(Redact(path, "SECRET"));
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(InPlace, FileWithoutTheBytesIsLeftAlone) {
    root.writeFile("/agent/TarvelonAgent.log", "line one\nline two\n");
    ::chmod(path.c_str(), 0640);
    const struct stat before = statOf(path);
    const auto result = Replace(path, "SECRET", "x");
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(fnd::readFile(path), "line one\nline two\n");
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"TarvelonAgent.log"});
}

TEST_F(InPlace, SecretAcrossTheReadBoundaryIsReplacedInTheSameFile) {
    // The secret starts at byte 16,380 of a file read in 16,384-byte steps.
    const std::string secret = "0123456789abcdef";
    std::string text(16380, 'a');
    text += secret + std::string(100, 'b') + secret;
    root.writeFile("/agent/TarvelonAgent.log", text);
    ::chmod(path.c_str(), 0640);
    ::chown(path.c_str(), 1234, 5678);
    const struct stat before = statOf(path);

    testlog::CapturedLog log;
    ASSERT_TRUE(Redact(path, secret));

    EXPECT_EQ(fnd::readFile(path), std::string(16380, 'a') + "[REDACTED]" + std::string(100, 'b') + "[REDACTED]");
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"TarvelonAgent.log"});

    // The temporary file is named in the log; it was created 0600 beside the file.
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "debug: creating temporary file");
    EXPECT_TRUE(lines[2].starts_with("debug: updating " + path + ".tmp.")) << lines[2];
}

TEST_F(InPlace, RedactLeavesEveryOtherByteAsItWas) {
    root.writeFile("/agent/TarvelonAgent.log", "a=KEY b=KEY\nc=KEYKEY\n");
    ASSERT_TRUE(Redact(path, "KEY"));
    EXPECT_EQ(fnd::readFile(path), "a=[REDACTED] b=[REDACTED]\nc=[REDACTED][REDACTED]\n");
}

TEST_F(InPlace, LinksAndNonRegularFilesAreNotRewritten) {
    const std::string elsewhere = root.writeFile("/etc/target", "KEY inside");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    auto linked = Redact(path, "KEY");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(), "unable to open " + path + ": too many levels of symbolic links");
    EXPECT_EQ(fnd::readFile(elsewhere), "KEY inside");

    const std::string fifo = dir + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto piped = Redact(fifo, "KEY");
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().text(), "unable to open " + fifo + ": not a regular file");
}

TEST_F(InPlace, RedactDeletesOrEmptiesTheFileWhenARewriteFailsAfterFindingTheSecret) {
    root.writeFile("/agent/TarvelonAgent.log", "KEY");
    // Failed before anything was seen: returned, file kept.
    auto early = rewrite::redact(path, {false, Error("unable to create temporary file: no space left on device")});
    EXPECT_EQ(early.error().text(), "unable to create temporary file: no space left on device");
    EXPECT_EQ(fnd::readFile(path), "KEY");

    // Failed after the secret was seen: the file goes.
    testlog::CapturedLog log;
    EXPECT_TRUE(rewrite::redact(path, {true, Error("unable to update x: disk full")}));
    EXPECT_FALSE(fnd::fileExists(path));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"warn: unable to update x: disk full", "debug: deleting " + path}));

    // A path that cannot be deleted is emptied instead, and that result is returned.
    root.writeFile("/agent/stuck/inner", "KEY");
    const std::string stuck = dir + "/stuck";
    auto emptied = rewrite::redact(stuck, {true, Error("unable to update x: disk full")});
    ASSERT_FALSE(emptied);
    EXPECT_EQ(emptied.error().text(), "unable to truncate " + stuck + ": is a directory");
}

}  // namespace
}  // namespace tarvelon::vlib::file
