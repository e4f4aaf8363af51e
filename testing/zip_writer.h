#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvelon::testing {

// Builds a ZIP archive in memory with libzip's writer, entries in the order they are added.
class ZipWriter {
public:
    enum class Compression { deflate, store };

    // A file with libzip's default attributes (Unix, regular file, mode 0666).
    ZipWriter& addFile(std::string path, std::string bytes, Compression compression = Compression::deflate);
    // A folder entry; libzip appends the "/" to its name.
    ZipWriter& addDirectory(std::string path);
    // An entry with explicit external attributes: the system that made it (ZIP_OPSYS_*) and the
    // 32-bit attributes (Unix mode in the high 16 bits, MS-DOS attributes in the low byte).
    ZipWriter& addEntry(std::string path, std::string bytes, std::uint8_t system, std::uint32_t attributes,
                        Compression compression = Compression::deflate);

    // The archive's bytes.
    std::string finish() const;

private:
    struct Entry {
        std::string path;
        std::string bytes;
        bool directory = false;
        Compression compression = Compression::deflate;
        std::optional<std::pair<std::uint8_t, std::uint32_t>> attributes;
    };
    std::vector<Entry> entries_;
};

}  // namespace tarvelon::testing
