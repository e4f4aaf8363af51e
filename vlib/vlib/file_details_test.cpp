#include "vlib/vlib/file_details.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "testing/temp_root.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::vlib {
namespace {

std::string evpHex(const EVP_MD* md, std::string_view bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &size, md, nullptr);
    return hexText(std::string_view(reinterpret_cast<const char*>(sum), size));
}

// Times in a fixed zone for the test's process (each test runs in its own process).
class FixedZone : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    tarvelon::testing::TempRoot root;
};

// A status as a file system without birth times, or a source without a status record, gives it.
class FakeFile final : public FileInfoer {
public:
    explicit FakeFile(FileStatus status) : status_(std::move(status)) {}
    gostd::Result<void> Close() override { return {}; }
    gostd::Result<std::size_t> Read(char*, std::size_t) override { return 0; }
    gostd::Result<std::int64_t> Seek(std::int64_t, int) override { return 0; }
    gostd::Result<FileStatus> Stat() override { return status_; }

private:
    FileStatus status_;
};

TEST_F(FixedZone, DigestsOfAFileEqualOpenSSLsInOnePass) {
    // Larger than a page and not a multiple of it, so the last read is short.
    std::string content;
    for (int i = 0; i < 10'000; ++i) content += static_cast<char>(i * 7 + 3);
    const std::string path = root.writeFile("/data/blob", content);

    auto result = GetFileDetailsAndHashes(path);
    ASSERT_FALSE(result.Err) << result.Err->text();
    EXPECT_EQ(result.Hashes.Bytes, 10'000);
    EXPECT_EQ(result.Hashes.MD5, evpHex(EVP_md5(), content));
    EXPECT_EQ(result.Hashes.SHA1, evpHex(EVP_sha1(), content));
    EXPECT_EQ(result.Hashes.SHA256, evpHex(EVP_sha256(), content));
    EXPECT_EQ(result.Details.Size, 10'000);
    EXPECT_EQ(result.Details.ModTime.size(), std::string("2025-03-09 14:05:07 CET").size());
}

TEST_F(FixedZone, DigestFailures) {
    EXPECT_EQ(getFileHashes(nullptr).Err->text(), "invalid argument");

    const std::string empty = root.writeFile("/data/empty", "");
    auto result = GetFileDetailsAndHashes(empty);
    ASSERT_TRUE(result.Err);
    EXPECT_EQ(result.Err->text(), "computeFileHashes did not hash any bytes");
    EXPECT_EQ(result.Hashes.SHA256, "");

    // A FIFO is refused at once instead of holding the caller.
    const std::string fifo = root("/data/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(GetFileDetailsAndHashes(fifo).Err->text(), "unable to open " + fifo + ": not a regular file");

    auto missing = GetFileDetailsAndHashes(root("/data/missing"));
    ASSERT_TRUE(missing.Err);
    EXPECT_EQ(missing.Err->text(), "unable to open " + root("/data/missing") + ": no such file or directory");
}

TEST_F(FixedZone, DetailTimesInTheLocalZoneWithAndWithoutBirthTime) {
    file::FileInfo info;
    info.status.st_size = 42;
    info.status.st_mtim = {1741525507, 0};  // 2025-03-09 13:05:07 UTC
    info.status.st_ctim = {1751369400, 0};  // 2025-07-01 11:30:00 UTC, summer time
    FileStatus status{42, gostd::Time::fromUnix(0), info};

    FakeFile withoutBirth(status);
    auto details = GetFileDetails("/x", &withoutBirth);
    ASSERT_FALSE(details.Err);
    EXPECT_EQ(details.Details.ModTime, "2025-03-09 14:05:07 CET");
    EXPECT_EQ(details.Details.CreationTime, "2025-07-01 13:30:00 CEST");
    EXPECT_EQ(details.Details.Size, 42);

    status.Sys->birthTime = timespec{1735689600, 0};  // 2025-01-01 00:00:00 UTC
    FakeFile withBirth(status);
    EXPECT_EQ(GetFileDetails("/x", &withBirth).Details.CreationTime, "2025-01-01 01:00:00 CET");
}

TEST_F(FixedZone, DetailFailures) {
    EXPECT_EQ(GetFileDetails("/x", nullptr).Err->text(), "file pointer is nil");

    FakeFile noRecord(FileStatus{1, gostd::Time::fromUnix(0), std::nullopt});
    EXPECT_EQ(GetFileDetails("/x", &noRecord).Err->text(),
              "GetFileDetails() failed to get creation time: unknown Sys() type (<nil>)");
    EXPECT_EQ(FileInfoSysModTime(FileStatus{}).error().text(), "unknown Sys() type (<nil>)");
}

TEST_F(FixedZone, OpenFileStatusCarriesTheSystemRecord) {
    const std::string path = root.writeFile("/data/f", "abc");
    auto opened = file::Open(path, O_RDONLY, 0);
    ASSERT_TRUE(opened);
    OSFile file(std::move(*opened));
    auto status = file.Stat();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->Sys);
    EXPECT_EQ(status->Size, 3);
    auto created = FileInfoSysCreationTime(*status);
    ASSERT_TRUE(created);
    EXPECT_LE(std::abs(created->unixSeconds - ::time(nullptr)), 600);
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(file.Stat().error().text(), "stat " + path + ": bad file descriptor");
}

}  // namespace
}  // namespace tarvelon::vlib::vlib
