#pragma once

// Builds small Mach-O images byte by byte for the parser's tests: thin headers in either byte
// order and either width with the load commands the parser reads (and malformed ones), and
// universal files around such images.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelon::testing {

// A 32-bit value in little- or big-endian byte order.
std::string u32le(std::uint32_t value);
std::string u32be(std::uint32_t value);

class MachOWriter {
public:
    // 64-bit images have a 32-byte header, 32-bit ones 28 bytes; `bigEndian` writes every field
    // reversed (the byte-swapped magics FE ED FA CF / FE ED FA CE).
    explicit MachOWriter(bool is64Bit = true, bool bigEndian = false) : is64Bit_(is64Bit), bigEndian_(bigEndian) {}

    MachOWriter& header(std::uint32_t cpuType, std::uint32_t cpuSubtype, std::uint32_t fileType, std::uint32_t flags);
    // The header's command count; by default the number of commands added.
    MachOWriter& commandCount(std::uint32_t count);

    // A command whose size field is 8 plus the body's length.
    MachOWriter& command(std::uint32_t type, std::string_view body);
    // A command whose size field says `declaredSize`, whatever follows.
    MachOWriter& rawCommand(std::uint32_t type, std::uint32_t declaredSize, std::string_view body);
    // LC_LOAD_DYLIB and its kin: the name at offset 24, NUL-terminated and padded to 8 bytes.
    MachOWriter& dylib(std::uint32_t type, std::string_view path);
    // LC_RPATH: the path at offset 12.
    MachOWriter& rpath(std::string_view path);
    // LC_ENCRYPTION_INFO(_64) with the crypt identifier at offset 16.
    MachOWriter& encryption(bool is64Bit, std::uint32_t cryptID);
    // LC_VERSION_MIN_MACOSX with the version at offset 8; LC_BUILD_VERSION with the minimum at 12.
    MachOWriter& versionMin(std::uint32_t version);
    MachOWriter& buildVersion(std::uint32_t minimum);

    std::string bytes() const;
    std::string u32(std::uint32_t value) const { return bigEndian_ ? u32be(value) : u32le(value); }

private:
    bool is64Bit_;
    bool bigEndian_;
    std::uint32_t cpuType_ = 0x0100000C;
    std::uint32_t cpuSubtype_ = 0;
    std::uint32_t fileType_ = 2;
    std::uint32_t flags_ = 0;
    bool countSet_ = false;
    std::uint32_t count_ = 0;
    std::uint32_t added_ = 0;
    std::string commands_;
};

struct FatSlice {
    std::uint32_t cpuType = 0;
    std::uint32_t cpuSubtype = 0;
    std::string image;
};

// A universal file: the header big-endian as on disk (CA FE BA BE), then each slice at the next
// multiple of `alignment`.
std::string fatImage(const std::vector<FatSlice>& slices, std::uint32_t alignment = 4096);

}  // namespace tarvelon::testing
