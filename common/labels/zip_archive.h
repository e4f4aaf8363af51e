#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace tarvelon::common {

// A ZIP archive that could not be read: libzip's error (with its ZIP_ER_* code and, where libzip
// gives one, the system error), or one of the limits the reader sets on untrusted archives.
class ZipArchiveError : public std::runtime_error {
public:
    enum class Kind { library, tooManyEntries, entryTooLarge, archiveTooLarge, overlappingEntries };

    ZipArchiveError(Kind kind, int zipErrorCode, int systemErrorCode, const std::string& description);

    Kind kind() const { return kind_; }
    // libzip's ZIP_ER_* code; 0 for the reader's own limits.
    int zipErrorCode() const { return zipErrorCode_; }
    int systemErrorCode() const { return systemErrorCode_; }

private:
    Kind kind_;
    int zipErrorCode_;
    int systemErrorCode_;
};

// A read-only ZIP archive held in memory. Archives come from the network: entries are only ever
// read into memory, each within a size limit, and their CRC-32 is checked.
class ZipArchive {
public:
    enum class EntryType { regularFile, directory, symbolicLink, other };

    struct Entry {
        std::uint64_t index = 0;
        // As libzip decodes it: UTF-8 when flagged so, else guessed (CP437 converted to UTF-8).
        std::string path;
        EntryType type = EntryType::regularFile;
        // The uncompressed size the archive declares.
        std::uint64_t size = 0;
    };

    // Opens `bytes`, which must outlive the archive. Fails with libzip's error for bytes that are
    // not a readable archive (empty input included), with tooManyEntries when the archive lists
    // more than `maxEntries` entries, and with overlappingEntries when two entries share bytes of
    // the archive (one compressed stream listed many times would inflate many times over).
    static ZipArchive openFromMemory(std::string_view bytes, std::uint64_t maxEntries);

    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    // Every entry in the order of the central directory.
    const std::vector<Entry>& entries() const { return entries_; }

    // The decompressed bytes of one entry, read in chunks of `chunkSize` bytes. Fails with libzip's
    // error (a CRC-32 mismatch among them) and with entryTooLarge when the entry declares or
    // yields more than `maxSize` bytes. With `archiveBudget`, the bytes left for the whole archive:
    // fails with archiveTooLarge when the entry declares or yields more, and otherwise takes what
    // it yielded from the budget.
    std::string read(const Entry& entry, std::size_t chunkSize, std::uint64_t maxSize,
                     std::uint64_t* archiveBudget = nullptr) const;

private:
    explicit ZipArchive(::zip* archive) : archive_(archive) {}

    ::zip* archive_ = nullptr;
    std::vector<Entry> entries_;
};

}  // namespace tarvelon::common
