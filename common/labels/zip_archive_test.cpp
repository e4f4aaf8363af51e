#include "common/labels/zip_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>

#include "testing/zip_writer.h"

namespace tarvelon::common {
namespace {

using testing::ZipWriter;
using Type = ZipArchive::EntryType;

constexpr std::uint32_t unixMode(std::uint32_t mode) { return mode << 16; }

std::optional<ZipArchiveError> readFailure(const std::string& bytes, std::uint64_t maxSize = 1 << 20) {
    try {
        const auto archive = ZipArchive::openFromMemory(bytes, 100);
        archive.read(archive.entries().at(0), 16384, maxSize);
    } catch (const ZipArchiveError& error) {
        return error;
    }
    return std::nullopt;
}

void putLittleEndian32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(ZipArchive, EntriesInCentralDirectoryOrderWithTypesFromTheirAttributes) {
    const std::string bytes = ZipWriter()
                                  .addFile("b.toml", "b")
                                  .addDirectory("dir")
                                  .addFile("a.toml", "aa", ZipWriter::Compression::store)
                                  .addEntry("link", "target", ZIP_OPSYS_UNIX, unixMode(0120777))
                                  .addEntry("fifo", "", ZIP_OPSYS_UNIX, unixMode(0010644))
                                  .addEntry("unix-dir-no-slash", "", ZIP_OPSYS_UNIX, unixMode(0040755))
                                  .addEntry("mac-file", "m", ZIP_OPSYS_OS_X, unixMode(0100644))
                                  .addEntry("dos-dir", "", ZIP_OPSYS_DOS, 0x10)
                                  .addEntry("dos-file", "d", ZIP_OPSYS_DOS, 0x20)
                                  .addEntry("unix-without-mode", "", ZIP_OPSYS_UNIX, 0x10)
                                  .addEntry("ntfs-file", "n", ZIP_OPSYS_WINDOWS_NTFS, 0)
                                  .addEntry("slash-wins/", "", ZIP_OPSYS_UNIX, unixMode(0100644))
                                  .finish();
    const auto archive = ZipArchive::openFromMemory(bytes, 100);
    std::vector<std::pair<std::string, Type>> entries;
    for (const auto& entry : archive.entries()) entries.emplace_back(entry.path, entry.type);
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, Type>>{
                           {"b.toml", Type::regularFile},
                           {"dir/", Type::directory},
                           {"a.toml", Type::regularFile},
                           {"link", Type::symbolicLink},
                           {"fifo", Type::other},
                           {"unix-dir-no-slash", Type::directory},
                           {"mac-file", Type::regularFile},
                           {"dos-dir", Type::directory},
                           {"dos-file", Type::regularFile},
                           {"unix-without-mode", Type::directory},
                           {"ntfs-file", Type::regularFile},
                           {"slash-wins/", Type::directory},
                       }));
    EXPECT_EQ(archive.read(archive.entries()[0], 16384, 10), "b");
    EXPECT_EQ(archive.read(archive.entries()[2], 1, 10), "aa");  // chunked reads join up
}

TEST(ZipArchive, BytesThatAreNotAnArchive) {
    for (const std::string& bytes : {std::string(), std::string("PK\x03\x04 not really a zip archive")}) {
        try {
            ZipArchive::openFromMemory(bytes, 100);
            ADD_FAILURE() << "opened " << bytes;
        } catch (const ZipArchiveError& error) {
            EXPECT_EQ(error.kind(), ZipArchiveError::Kind::library);
            EXPECT_EQ(error.zipErrorCode(), ZIP_ER_NOZIP);
            EXPECT_STREQ(error.what(), "unable to open ZIP archive: Not a zip archive");
        }
    }
}

TEST(ZipArchive, LimitsTheNumberOfEntries) {
    const std::string bytes = ZipWriter().addFile("a", "a").addFile("b", "b").addFile("c", "c").finish();
    EXPECT_EQ(ZipArchive::openFromMemory(bytes, 3).entries().size(), 3u);
    try {
        ZipArchive::openFromMemory(bytes, 2);
        ADD_FAILURE() << "opened";
    } catch (const ZipArchiveError& error) {
        EXPECT_EQ(error.kind(), ZipArchiveError::Kind::tooManyEntries);
    }
}

TEST(ZipArchive, LimitsTheSizeOfAnEntry) {
    const std::string content(1000, 'x');
    const std::string bytes = ZipWriter().addFile("big", content).finish();
    EXPECT_EQ(readFailure(bytes, 1000), std::nullopt);
    const auto declared = readFailure(bytes, 999);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->kind(), ZipArchiveError::Kind::entryTooLarge);

    // An archive that understates the size cannot slip past the limit: the bytes are counted.
    std::string lying = bytes;
    putLittleEndian32(lying, 22, 10);  // local header: uncompressed size
    const std::size_t central = lying.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    putLittleEndian32(lying, central + 24, 10);  // central directory: uncompressed size
    const auto counted = readFailure(lying, 100);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->kind(), ZipArchiveError::Kind::entryTooLarge);
}

TEST(ZipArchive, AnEntryWhoseDataDoesNotMatchItsChecksumFails) {
    const std::string content = "[[process]]\nprocess = { name = \"bash\" }\n";
    std::string bytes = ZipWriter().addFile("rules.toml", content, ZipWriter::Compression::store).finish();
    const std::size_t at = bytes.find("bash");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'd';  // still valid text and TOML: only the CRC-32 tells
    const auto error = readFailure(bytes);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ZipArchiveError::Kind::library);
    EXPECT_EQ(error->zipErrorCode(), ZIP_ER_CRC);
    EXPECT_STREQ(error->what(), "ZIP entry rules.toml: CRC error");
}

TEST(ZipArchive, EntriesThatShareBytesAreRefused) {
    const std::string bytes = ZipWriter()
                                  .addFile("a", std::string(100, 'a'), ZipWriter::Compression::store)
                                  .addFile("b", std::string(100, 'b'), ZipWriter::Compression::store)
                                  .addFile("c", "c")
                                  .finish();
    EXPECT_EQ(ZipArchive::openFromMemory(bytes, 100).entries().size(), 3u);
    const std::size_t second = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 4);
    ASSERT_NE(second, std::string::npos);
    // The second entry's local header at the first one's, or inside the first one's data.
    for (const std::uint32_t offset : {0u, 40u}) {
        std::string sharing = bytes;
        putLittleEndian32(sharing, second + 42, offset);
        try {
            ZipArchive::openFromMemory(sharing, 100);
            ADD_FAILURE() << "opened with offset " << offset;
        } catch (const ZipArchiveError& error) {
            EXPECT_EQ(error.kind(), ZipArchiveError::Kind::overlappingEntries);
            EXPECT_STREQ(error.what(), "ZIP archive entries 0 and 1 share their data");
        }
    }
}

TEST(ZipArchive, ReadsZip64Directories) {
    // More entries than the classic end record counts: libzip writes the ZIP64 end record, whose
    // count and offset the overlap check must follow.
    ZipWriter writer;
    for (int i = 0; i < 70000; ++i) writer.addFile(std::to_string(i), "", ZipWriter::Compression::store);
    const std::string bytes = writer.finish();
    ASSERT_NE(bytes.find("PK\x06\x06"), std::string::npos);
    const auto archive = ZipArchive::openFromMemory(bytes, 70000);
    ASSERT_EQ(archive.entries().size(), 70000u);
    EXPECT_EQ(archive.read(archive.entries().back(), 16, 16), "");
}

TEST(ZipArchive, AnArchiveBudgetIsSharedByItsEntries) {
    const std::string bytes =
        ZipWriter().addFile("a", std::string(600, 'a')).addFile("b", std::string(600, 'b')).finish();
    const auto archive = ZipArchive::openFromMemory(bytes, 100);
    std::uint64_t budget = 1000;
    EXPECT_EQ(archive.read(archive.entries()[0], 100, 1000, &budget).size(), 600u);
    EXPECT_EQ(budget, 400u);
    try {
        archive.read(archive.entries()[1], 100, 1000, &budget);
        ADD_FAILURE() << "read";
    } catch (const ZipArchiveError& error) {
        EXPECT_EQ(error.kind(), ZipArchiveError::Kind::archiveTooLarge);
        EXPECT_STREQ(error.what(), "ZIP entry b is larger than the 400 bytes left for its archive");
    }
    EXPECT_EQ(budget, 400u);
}

}  // namespace
}  // namespace tarvelon::common
