#include "vlib/file/gzip/gzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "vlib/file/test_log.h"

namespace tarvelon::vlib::gzip {
namespace {

namespace fnd = platform::foundation;

// One gzip member of `text` at the given level.
std::string member(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct Inflated {
    std::string text;
    int members = 0;
};

// Every member of a gzip file, counted.
Inflated inflateAll(const std::string& bytes) {
    Inflated result;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        z_stream stream{};
        inflateInit2(&stream, 15 + 16);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
        stream.avail_in = static_cast<uInt>(bytes.size() - offset);
        char buffer[4096];
        int status = Z_OK;
        while (status == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = inflate(&stream, Z_NO_FLUSH);
            result.text.append(buffer, sizeof buffer - stream.avail_out);
        }
        offset += stream.total_in;
        inflateEnd(&stream);
        if (status != Z_STREAM_END) return {"<corrupt>", -1};
        ++result.members;
    }
    return result;
}

class GzipFiles : public ::testing::Test {
protected:
    std::vector<std::string> folderEntries() const {
        auto names = fnd::listDirectory(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/agent");
    std::string path = dir + "/TarvelonAgent-2026-12-15T19-32-30.123.log.gz";
};

TEST_F(GzipFiles, RedactReadsEveryMemberAndWritesOne) {
    std::string first;
    for (int i = 0; i < 3000; ++i) first += "line " + std::to_string(i) + (i % 1000 == 7 ? " KEY\n" : "\n");
    const std::string second = "second member KEY and KEY\n";
    fnd::writeFile(path, member(first) + member(second));
    ::chmod(path.c_str(), 0600);
    struct stat before {};
    ::stat(path.c_str(), &before);

    ASSERT_TRUE(Redact(path, "KEY"));

    std::string expected = first + second;
    for (auto at = expected.find("KEY"); at != std::string::npos; at = expected.find("KEY", at)) {
        expected.replace(at, 3, "[REDACTED]");
    }
    const auto inflated = inflateAll(fnd::readFile(path));
    EXPECT_EQ(inflated.members, 1);
    EXPECT_EQ(inflated.text, expected);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(folderEntries().size(), 1u);
}

TEST_F(GzipFiles, FileWithoutTheBytesStaysByteForByte) {
    const std::string compressed = member("nothing secret here\n", 1) + member("nor here\n", 1);
    fnd::writeFile(path, compressed);
    const auto result = Replace(path, "KEY", "x");
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(fnd::readFile(path), compressed);
    EXPECT_EQ(folderEntries().size(), 1u);

    EXPECT_FALSE(Replace(dir + "/missing.log.gz", "KEY", "x").error);
}

TEST_F(GzipFiles, CorruptFilesAreReportedAndLeftAsTheyWere) {
    const std::string whole = member(std::string(50000, 'a') + "KEY");
    struct Case {
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"", "unable to construct gzip reader: EOF"},
        {"\x1f\x8b", "unable to construct gzip reader: unexpected EOF"},
        {"plain text, not compressed KEY", "unable to construct gzip reader: gzip: invalid header"},
        {whole.substr(0, whole.size() - 4), "unexpected EOF"},
        {whole + "trailing garbage", "gzip: invalid header"},
    };
    for (const auto& c : cases) {
        fnd::writeFile(path, c.bytes);
        const auto result = Redact(path, "SECRET");
        ASSERT_FALSE(result) << c.error;
        EXPECT_TRUE(result.error().text().ends_with(c.error)) << result.error().text();
        EXPECT_EQ(fnd::readFile(path), c.bytes) << c.error;
        EXPECT_EQ(folderEntries().size(), 1u);
    }
    // A damaged checksum is seen only at the end of the member.
    std::string damaged = whole;
    damaged[damaged.size() - 6] ^= 0x55;
    fnd::writeFile(path, damaged);
    const auto result = Replace(path, "nothing", "x");
    EXPECT_TRUE(result.error->text().ends_with(": gzip: invalid checksum")) << result.error->text();
    EXPECT_EQ(fnd::readFile(path), damaged);

    // A cut file whose readable part held the secret cannot be rewritten: it is deleted.
    testlog::CapturedLog log(log::Level::warn);
    fnd::writeFile(path, whole.substr(0, whole.size() - 4));
    EXPECT_TRUE(Redact(path, "KEY"));
    EXPECT_TRUE(folderEntries().empty());
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace tarvelon::vlib::gzip
