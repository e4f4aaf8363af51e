#include "sysext/enrichment/file_hasher.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <future>
#include <thread>

#include "platform/foundation/file_system.h"
#include "sysext/enrichment/enrichment_file.h"
#include "sysext/support/utility_extensions.h"
#include "testing/manual_work_queue.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;

class FileHasherTest : public ::testing::Test {
protected:
    fnd::URL write(const std::string& name, const std::string& bytes) {
        return fnd::URL::fileURL(root.writeFile("/files/" + name, bytes));
    }
    // Moves the file's modification date by `seconds` from now.
    static void touch(const fnd::URL& url, long seconds) {
        timeval times[2];
        ::gettimeofday(&times[0], nullptr);
        times[0].tv_sec += seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimes(url.path().c_str(), times), 0);
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    std::shared_ptr<testing::ManualWorkQueue> queue = std::make_shared<testing::ManualWorkQueue>();
    FileHasher hasher{queue};
};

TEST_F(FileHasherTest, DigestsOfKnownContents) {
    std::string large(200'000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 1000);
    unsigned char largeSHA256[32];
    unsigned char largeSHA1[20];
    ::SHA256(reinterpret_cast<const unsigned char*>(large.data()), large.size(), largeSHA256);
    ::SHA1(reinterpret_cast<const unsigned char*>(large.data()), large.size(), largeSHA1);

    struct Case {
        std::string bytes;
        std::string sha256;
        std::string sha1;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Longer than one read, and not a multiple of it.
        {large, hexString(largeSHA256), hexString(largeSHA1)},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto url = write("f" + std::to_string(index++), c.bytes);
        hasher.startHashing(url);
        queue->runAll();
        const auto digests = hasher.digests(url);
        ASSERT_TRUE(digests) << c.bytes.size();
        EXPECT_EQ(hexString(digests->sha256), c.sha256);
        EXPECT_EQ(hexString(digests->sha1), c.sha1);
        const auto record = hasher.cache().get(url);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)->fileSize, static_cast<std::int64_t>(c.bytes.size()));
    }
}

TEST_F(FileHasherTest, OneJobPerFileAndCachedRecordsReused) {
    const auto url = write("a", "abc");
    hasher.startHashing(url);
    hasher.startHashing(url);
    EXPECT_EQ(queue->pending(), 1u);
    EXPECT_TRUE(logs.contains("Task already in progress for hashing " + url.path()));

    // A reader that comes while the job has not run waits for it.
    auto waiting = std::async(std::launch::async, [&] { return hasher.digests(url); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue->runAll();
    const auto digests = waiting.get();
    ASSERT_TRUE(digests);
    EXPECT_EQ(hexString(digests->sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Unchanged: the record is reused and nothing is read again.
    hasher.startHashing(url);
    EXPECT_EQ(queue->pending(), 0u);
    EXPECT_TRUE(logs.contains("Found existing hash record for " + url.path()));
    EXPECT_TRUE(hasher.digests(url));
    EXPECT_TRUE(logs.contains("Got existing hash record for " + url.path()));
}

// What a caller settles without a worker: only a valid cached record, against the date it read.
TEST_F(FileHasherTest, TheCacheSettlesOnlyAValidRecord) {
    const auto url = write("a", "abc");
    const auto modified = fileModificationDate(url.path());
    ASSERT_TRUE(modified);
    EXPECT_FALSE(hasher.startHashingFromCache(url, modified));  // nothing cached
    hasher.startHashing(url);
    queue->runAll();
    logs.sink().clear();
    EXPECT_TRUE(hasher.startHashingFromCache(url, modified));
    EXPECT_TRUE(logs.contains("Found existing hash record for " + url.path()));
    EXPECT_FALSE(hasher.startHashingFromCache(url, fnd::Date{modified->timeIntervalSinceReferenceDate + 10}));
    EXPECT_FALSE(hasher.startHashingFromCache(url, std::nullopt));
    EXPECT_EQ(queue->pending(), 0u);  // it never registers a job

    // Collecting judges the record by the date given as a read of its own would.
    EXPECT_TRUE(hasher.digests(url, modified));
    EXPECT_FALSE(hasher.digests(url, fnd::Date{modified->timeIntervalSinceReferenceDate + 10}));
    EXPECT_TRUE(logs.contains("No hash record OR task found for " + url.path()));
    logs.sink().clear();
    EXPECT_FALSE(hasher.digests(url, std::nullopt));
    EXPECT_TRUE(logs.contains("Could not get attributes for file " + url.path()));
}

TEST_F(FileHasherTest, ChangedFileMakesRecordStale) {
    const auto url = write("a", "abc");
    hasher.startHashing(url);
    queue->runAll();
    ASSERT_TRUE(hasher.digests(url));

    fnd::writeFile(url.path(), "");
    touch(url, 10);
    EXPECT_FALSE(hasher.digests(url));
    EXPECT_TRUE(logs.contains("No hash record OR task found for " + url.path()));

    hasher.startHashing(url);
    ASSERT_EQ(queue->pending(), 1u);
    queue->runAll();
    const auto digests = hasher.digests(url);
    ASSERT_TRUE(digests);
    EXPECT_EQ(hexString(digests->sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(FileHasherTest, FailedJobBlocksUntilCollected) {
    const auto url = write("gone", "abc");
    hasher.startHashing(url);
    ASSERT_EQ(::unlink(url.path().c_str()), 0);
    queue->runAll();
    EXPECT_TRUE(logs.contains("unable to get lastModified date for " + url.path()));

    // The failed job stays registered: a new start starts nothing.
    root.writeFile("/files/gone", "abc");
    hasher.startHashing(url);
    EXPECT_EQ(queue->pending(), 0u);

    EXPECT_FALSE(hasher.digests(url));
    EXPECT_TRUE(logs.contains("Unable to retrieve digest for file " + url.path() + ": unableToGetModificationDate"));

    hasher.startHashing(url);
    EXPECT_EQ(queue->pending(), 1u);
    queue->runAll();
    EXPECT_TRUE(hasher.digests(url));
}

TEST_F(FileHasherTest, CancelledJobLeavesNoRecord) {
    const auto url = write("a", "abc");
    hasher.startHashing(url);
    queue->runAll(/*cancelled=*/true);
    EXPECT_TRUE(logs.contains("Task for " + url.path() + " was cancelled, returning"));
    EXPECT_FALSE(hasher.cache().get(url));
    hasher.startHashing(url);
    EXPECT_EQ(queue->pending(), 0u);  // still registered until collected
    EXPECT_FALSE(hasher.digests(url));
    hasher.startHashing(url);
    EXPECT_EQ(queue->pending(), 1u);
}

TEST_F(FileHasherTest, NeverStartedFileHasNoDigests) {
    const auto url = write("a", "abc");
    EXPECT_FALSE(hasher.digests(url));
    EXPECT_EQ(queue->pending(), 0u);
}

TEST(FileHasherFiles, FifoAndFolderFailWithoutWaiting) {
    testing::TempRoot root;
    testing::LogCapture logs;
    FileHasher hasher;  // a real worker thread: a blocking open would hang this test
    const auto fifo = root("/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = root.makeDirectory("/folder");
    for (const auto& path : {fifo, folder}) {
        const auto url = fnd::URL::fileURL(path);
        hasher.startHashing(url);
        EXPECT_FALSE(hasher.digests(url));
        EXPECT_TRUE(logs.contains("unable to open file stream for " + path)) << path;
        EXPECT_TRUE(logs.contains("Unable to retrieve digest for file " + path + ": unableToOpenFile")) << path;
    }
}

}  // namespace
}  // namespace tarvelon::sysext
