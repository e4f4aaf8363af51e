#include "common/labels/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace tarvelon::common {

namespace {

// The attribute bit of a folder in the MS-DOS attributes (low byte of the external attributes).
constexpr zip_uint32_t kDosDirectoryBit = 0x10;

[[noreturn]] void throwLibraryError(zip_error_t* error) {
    ZipArchiveError failure(ZipArchiveError::Kind::library, zip_error_code_zip(error), zip_error_code_system(error),
                            std::string("unable to open ZIP archive: ") + zip_error_strerror(error));
    zip_error_fini(error);
    throw failure;
}

[[noreturn]] void throwArchiveError(zip_t* archive) {
    zip_error_t* error = zip_get_error(archive);
    throw ZipArchiveError(ZipArchiveError::Kind::library, zip_error_code_zip(error), zip_error_code_system(error),
                          std::string("unable to read ZIP archive: ") + zip_error_strerror(error));
}

// The type of an entry, from its name and its external attributes: a name ending in "/" is a
// folder; archives made on Unix (or macOS) carry the file mode in the high 16 bits; otherwise the
// MS-DOS folder bit decides between folder and file.
ZipArchive::EntryType entryType(std::string_view name, zip_uint8_t system, zip_uint32_t attributes) {
    using Type = ZipArchive::EntryType;
    if (name.ends_with('/')) return Type::directory;
    if (system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X) {
        const zip_uint32_t mode = attributes >> 16;
        switch (mode & S_IFMT) {
            case 0:
                break;  // no mode recorded: fall back to the MS-DOS bits
            case S_IFREG:
                return Type::regularFile;
            case S_IFDIR:
                return Type::directory;
            case S_IFLNK:
                return Type::symbolicLink;
            default:
                return Type::other;
        }
    }
    return (attributes & kDosDirectoryBit) != 0 ? Type::directory : Type::regularFile;
}

// ---- Where each entry's bytes lie -------------------------------------------------------------
//
// libzip does not say where an entry's data is, so the central directory is read here too, only
// for the offsets and compressed sizes (ZIP64 fields included). libzip has already accepted the
// archive; what this reader cannot follow is refused as inconsistent.

std::uint64_t littleEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool hasSignature(std::string_view bytes, std::uint64_t at, std::string_view signature) {
    return at <= bytes.size() && bytes.size() - at >= signature.size() &&
           bytes.substr(at, signature.size()) == signature;
}

[[noreturn]] void throwInconsistent(const std::string& why) {
    throw ZipArchiveError(ZipArchiveError::Kind::library, ZIP_ER_INCONS, 0,
                          "unable to open ZIP archive: Zip archive inconsistent: " + why);
}

struct DataRange {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t index;
};

// The byte range of every entry, from its local header to the end of its compressed data, in
// central-directory order.
std::vector<DataRange> entryRanges(std::string_view bytes, std::uint64_t expectedCount) {
    constexpr std::size_t kEndRecordSize = 22;
    if (bytes.size() < kEndRecordSize) throwInconsistent("no end of central directory");
    // The last end record whose comment reaches exactly to the end of the bytes, as libzip looks
    // for it; then any record.
    std::optional<std::size_t> end;
    const std::size_t lowest = bytes.size() - kEndRecordSize > 0xFFFF ? bytes.size() - kEndRecordSize - 0xFFFF : 0;
    for (std::size_t at = bytes.size() - kEndRecordSize + 1; at-- > lowest;) {
        if (!hasSignature(bytes, at, "PK\x05\x06")) continue;
        if (!end) end = at;
        if (littleEndian(bytes, at + 20, 2) == bytes.size() - at - kEndRecordSize) {
            end = at;
            break;
        }
    }
    if (!end) throwInconsistent("no end of central directory");
    std::uint64_t count = littleEndian(bytes, *end + 10, 2);
    std::uint64_t directory = littleEndian(bytes, *end + 16, 4);
    if (count == 0xFFFF || directory == 0xFFFFFFFF) {
        // ZIP64: the locator just before the end record names the ZIP64 end record.
        if (*end < 20 || !hasSignature(bytes, *end - 20, "PK\x06\x07")) throwInconsistent("no ZIP64 end record");
        const std::uint64_t record = littleEndian(bytes, *end - 20 + 8, 8);
        if (!hasSignature(bytes, record, "PK\x06\x06") || bytes.size() - record < 56) {
            throwInconsistent("no ZIP64 end record");
        }
        count = littleEndian(bytes, record + 32, 8);
        directory = littleEndian(bytes, record + 48, 8);
    }
    if (count != expectedCount) throwInconsistent("entry count");

    std::vector<DataRange> ranges;
    ranges.reserve(static_cast<std::size_t>(count));
    std::uint64_t at = directory;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (!hasSignature(bytes, at, "PK\x01\x02") || bytes.size() - at < 46) throwInconsistent("central directory");
        std::uint64_t compressed = littleEndian(bytes, at + 20, 4);
        std::uint64_t local = littleEndian(bytes, at + 42, 4);
        const std::uint64_t nameLength = littleEndian(bytes, at + 28, 2);
        const std::uint64_t extraLength = littleEndian(bytes, at + 30, 2);
        const std::uint64_t commentLength = littleEndian(bytes, at + 32, 2);
        const std::uint64_t next = at + 46 + nameLength + extraLength + commentLength;
        if (next > bytes.size()) throwInconsistent("central directory");
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in this order.
        if (compressed == 0xFFFFFFFF || local == 0xFFFFFFFF) {
            const bool uncompressedIn64 = littleEndian(bytes, at + 24, 4) == 0xFFFFFFFF;
            std::uint64_t extra = at + 46 + nameLength;
            const std::uint64_t extraEnd = extra + extraLength;
            while (extraEnd - extra >= 4) {
                const std::uint64_t id = littleEndian(bytes, extra, 2);
                const std::uint64_t size = littleEndian(bytes, extra + 2, 2);
                if (size > extraEnd - extra - 4) break;
                if (id == 0x0001) {
                    std::uint64_t field = extra + 4;
                    const auto take = [&](std::uint64_t& value) {
                        if (field + 8 > extra + 4 + size) throwInconsistent("ZIP64 extra field");
                        value = littleEndian(bytes, field, 8);
                        field += 8;
                    };
                    std::uint64_t ignored = 0;
                    if (uncompressedIn64) take(ignored);
                    if (compressed == 0xFFFFFFFF) take(compressed);
                    if (local == 0xFFFFFFFF) take(local);
                    break;
                }
                extra += 4 + size;
            }
        }
        // The local header repeats the name and has an extra field of its own.
        std::uint64_t header = 30;
        if (hasSignature(bytes, local, "PK\x03\x04") && bytes.size() - local >= 30) {
            header += littleEndian(bytes, local + 26, 2) + littleEndian(bytes, local + 28, 2);
        }
        if (local > UINT64_MAX - header - compressed) throwInconsistent("entry size");
        ranges.push_back(DataRange{local, local + header + compressed, index});
        at = next;
    }
    return ranges;
}

void refuseOverlappingEntries(std::string_view bytes, std::uint64_t count) {
    std::vector<DataRange> ranges = entryRanges(bytes, count);
    std::sort(ranges.begin(), ranges.end(), [](const DataRange& a, const DataRange& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) {
            throw ZipArchiveError(
                ZipArchiveError::Kind::overlappingEntries, 0, 0,
                "ZIP archive entries " + std::to_string(std::min(ranges[i - 1].index, ranges[i].index)) + " and " +
                    std::to_string(std::max(ranges[i - 1].index, ranges[i].index)) + " share their data");
        }
    }
}

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipArchiveError::ZipArchiveError(Kind kind, int zipErrorCode, int systemErrorCode, const std::string& description)
    : std::runtime_error(description), kind_(kind), zipErrorCode_(zipErrorCode), systemErrorCode_(systemErrorCode) {}

ZipArchive ZipArchive::openFromMemory(std::string_view bytes, std::uint64_t maxEntries) {
    zip_error_t error;
    zip_error_init(&error);
    // libzip opens empty input as a new, empty archive; zero bytes are no archive at all.
    if (bytes.empty()) {
        zip_error_set(&error, ZIP_ER_NOZIP, 0);
        throwLibraryError(&error);
    }
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) throwLibraryError(&error);
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (opened == nullptr) {
        zip_source_free(source);
        throwLibraryError(&error);
    }
    zip_error_fini(&error);
    ZipArchive archive(opened);  // owns the source from here on

    const zip_int64_t count = zip_get_num_entries(opened, 0);
    if (count < 0) throwArchiveError(opened);
    if (static_cast<std::uint64_t>(count) > maxEntries) {
        throw ZipArchiveError(ZipArchiveError::Kind::tooManyEntries, 0, 0,
                              "ZIP archive has " + std::to_string(count) + " entries, more than the limit of " +
                                  std::to_string(maxEntries));
    }
    refuseOverlappingEntries(bytes, static_cast<std::uint64_t>(count));
    archive.entries_.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        const char* name = zip_get_name(opened, index, ZIP_FL_ENC_GUESS);
        if (name == nullptr) throwArchiveError(opened);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(opened, index, 0, &system, &attributes) != 0) {
            throwArchiveError(opened);
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(opened, index, 0, &stat) != 0) throwArchiveError(opened);
        archive.entries_.push_back(
            Entry{index, name, entryType(name, system, attributes), (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0});
    }
    return archive;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), entries_(std::move(other.entries_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        if (archive_ != nullptr) zip_discard(archive_);
        archive_ = std::exchange(other.archive_, nullptr);
        entries_ = std::move(other.entries_);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
}

std::string ZipArchive::read(const Entry& entry, std::size_t chunkSize, std::uint64_t maxSize,
                             std::uint64_t* archiveBudget) const {
    const auto tooLarge = [&] {
        return ZipArchiveError(ZipArchiveError::Kind::entryTooLarge, 0, 0,
                               "ZIP entry " + entry.path + " is larger than " + std::to_string(maxSize) + " bytes");
    };
    const auto overBudget = [&] {
        return ZipArchiveError(ZipArchiveError::Kind::archiveTooLarge, 0, 0,
                               "ZIP entry " + entry.path + " is larger than the " + std::to_string(*archiveBudget) +
                                   " bytes left for its archive");
    };
    if (entry.size > maxSize) throw tooLarge();
    if (archiveBudget != nullptr && entry.size > *archiveBudget) throw overBudget();

    // Reading through to the end makes libzip compare the CRC-32 of the data with the recorded one.
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, entry.index, 0));
    if (!file) throwArchiveError(archive_);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(entry.size));
    std::vector<char> chunk(chunkSize);
    while (true) {
        const zip_int64_t read = zip_fread(file.get(), chunk.data(), chunk.size());
        if (read < 0) {
            zip_error_t* error = zip_file_get_error(file.get());
            throw ZipArchiveError(ZipArchiveError::Kind::library, zip_error_code_zip(error),
                                  zip_error_code_system(error),
                                  "ZIP entry " + entry.path + ": " + zip_error_strerror(error));
        }
        if (read == 0) break;
        // The declared size may understate what the data inflates to.
        const std::uint64_t total = bytes.size() + static_cast<std::uint64_t>(read);
        if (total > maxSize) throw tooLarge();
        if (archiveBudget != nullptr && total > *archiveBudget) throw overBudget();
        bytes.append(chunk.data(), static_cast<std::size_t>(read));
    }
    if (archiveBudget != nullptr) *archiveBudget -= bytes.size();
    return bytes;
}

}  // namespace tarvelon::common
