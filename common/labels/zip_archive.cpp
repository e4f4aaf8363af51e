#include "common/labels/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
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

std::string ZipArchive::read(const Entry& entry, std::size_t chunkSize, std::uint64_t maxSize) const {
    const auto tooLarge = [&] {
        return ZipArchiveError(ZipArchiveError::Kind::entryTooLarge, 0, 0,
                               "ZIP entry " + entry.path + " is larger than " + std::to_string(maxSize) + " bytes");
    };
    if (entry.size > maxSize) throw tooLarge();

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
        if (bytes.size() + static_cast<std::uint64_t>(read) > maxSize) throw tooLarge();
        bytes.append(chunk.data(), static_cast<std::size_t>(read));
    }
    return bytes;
}

}  // namespace tarvelon::common
