#pragma once

// The summary of an executable's Mach-O headers that a process record carries, with the names in
// which header numbers appear in it and its JSON form under "macho".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json_stream.h"

namespace tarvelon::sysext {

struct MachOInfo {
    struct Architecture {
        std::string name;
        std::optional<std::string> subtype;
        friend bool operator==(const Architecture&, const Architecture&) = default;
    };

    struct Fields {
        bool isFat = false;
        std::vector<Architecture> architectures;
        std::string fileType;
        std::vector<std::string> flags;
        std::vector<std::string> loadedDylibs;
        std::vector<std::string> rpaths;
        bool isEncrypted = false;
        std::optional<std::string> minOSVersion;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    std::string magicBytes;  // "0x%08x" of the first four bytes, little-endian
    bool isMacho = false;
    std::optional<Fields> fields;

    friend bool operator==(const MachOInfo&, const MachOInfo&) = default;

    // "0x" and eight lower-case hexadecimal digits.
    static std::string magicText(std::uint32_t magic);
    // "X86", "ARM", "X86_64", "ARM64", "ARM64_32", else "CPU_TYPE_<signed decimal>".
    static std::string cpuTypeName(std::int32_t cpuType);
    // "Haswell" (X86_64 subtype 8) and "ARM64E" (ARM64 subtype 2); capability bits 24-31 ignored.
    static std::optional<std::string> subtypeName(std::int32_t cpuType, std::uint32_t cpuSubtype);
    // "MH_OBJECT" ... "MH_KEXT_BUNDLE", else "MH_UNKNOWN_<decimal>".
    static std::string fileTypeName(std::uint32_t fileType);
    // The names of the set bits among the fourteen known header flags, in table order.
    static std::vector<std::string> flagNames(std::uint32_t flags);
    // X.Y, or X.Y.Z when Z is not 0, from a packed xxxx.yy.zz version.
    static std::string versionString(std::uint32_t version);

    // One flat object: "magic_bytes", "is_macho", then the members of `fields` when present.
    void writeJSON(platform::foundation::JSONStreamWriter& writer) const;
};

}  // namespace tarvelon::sysext
