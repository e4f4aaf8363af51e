#include "sysext/process/macho_info.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tarvelon::sysext {

namespace {

constexpr std::int32_t kCPUTypeX86 = 7;
constexpr std::int32_t kCPUTypeARM = 12;
constexpr std::int32_t kCPUArch64 = 0x01000000;
constexpr std::int32_t kCPUArch64_32 = 0x02000000;

constexpr std::array<std::pair<std::uint32_t, const char*>, 14> kFlagNames{{
    {0x00000001, "NOUNDEFS"},
    {0x00000004, "DYLDLINK"},
    {0x00000008, "BINDATLOAD"},
    {0x00000080, "TWOLEVEL"},
    {0x00008000, "WEAK_DEFINES"},
    {0x00010000, "BINDS_TO_WEAK"},
    {0x00020000, "ALLOW_STACK_EXECUTION"},
    {0x00040000, "ROOT_SAFE"},
    {0x00080000, "SETUID_SAFE"},
    {0x00100000, "NO_REEXPORTED_DYLIBS"},
    {0x00200000, "PIE"},
    {0x00800000, "HAS_TLV_DESCRIPTORS"},
    {0x01000000, "NO_HEAP_EXECUTION"},
    {0x02000000, "APP_EXTENSION_SAFE"},
}};

void writeTexts(platform::foundation::JSONStreamWriter& writer, const std::vector<std::string>& texts) {
    writer.beginArray();
    for (const auto& text : texts) writer.string(text);
    writer.endArray();
}

}  // namespace

std::string MachOInfo::magicText(std::uint32_t magic) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", magic);
    return buffer;
}

std::string MachOInfo::cpuTypeName(std::int32_t cpuType) {
    switch (cpuType) {
        case kCPUTypeX86:
            return "X86";
        case kCPUTypeARM:
            return "ARM";
        case kCPUTypeX86 | kCPUArch64:
            return "X86_64";
        case kCPUTypeARM | kCPUArch64:
            return "ARM64";
        case kCPUTypeARM | kCPUArch64_32:
            return "ARM64_32";
        default:
            return "CPU_TYPE_" + std::to_string(cpuType);
    }
}

std::optional<std::string> MachOInfo::subtypeName(std::int32_t cpuType, std::uint32_t cpuSubtype) {
    const std::uint32_t subtype = cpuSubtype & 0x00FFFFFFu;
    if (cpuType == (kCPUTypeX86 | kCPUArch64) && subtype == 8) return "Haswell";
    if (cpuType == (kCPUTypeARM | kCPUArch64) && subtype == 2) return "ARM64E";
    return std::nullopt;
}

std::string MachOInfo::fileTypeName(std::uint32_t fileType) {
    static constexpr std::array<const char*, 11> kNames{"MH_OBJECT",     "MH_EXECUTE", "MH_FVMLIB",     "MH_CORE",
                                                        "MH_PRELOAD",    "MH_DYLIB",   "MH_DYLINKER",   "MH_BUNDLE",
                                                        "MH_DYLIB_STUB", "MH_DSYM",    "MH_KEXT_BUNDLE"};
    if (fileType >= 1 && fileType <= kNames.size()) return kNames[fileType - 1];
    return "MH_UNKNOWN_" + std::to_string(fileType);
}

std::vector<std::string> MachOInfo::flagNames(std::uint32_t flags) {
    std::vector<std::string> names;
    for (const auto& [bit, name] : kFlagNames) {
        if ((flags & bit) != 0) names.emplace_back(name);
    }
    return names;
}

std::string MachOInfo::versionString(std::uint32_t version) {
    std::string text = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF);
    if ((version & 0xFF) != 0) text += "." + std::to_string(version & 0xFF);
    return text;
}

void MachOInfo::writeJSON(platform::foundation::JSONStreamWriter& writer) const {
    writer.beginObject();
    writer.member("magic_bytes", magicBytes);
    writer.memberBool("is_macho", isMacho);
    if (fields) {
        writer.memberBool("is_fat", fields->isFat);
        writer.key("architectures");
        writer.beginArray();
        for (const auto& architecture : fields->architectures) {
            writer.beginObject();
            writer.member("name", architecture.name);
            if (architecture.subtype) writer.member("subtype", *architecture.subtype);
            writer.endObject();
        }
        writer.endArray();
        writer.member("file_type", fields->fileType);
        writer.key("flags");
        writeTexts(writer, fields->flags);
        writer.key("loaded_dylibs");
        writeTexts(writer, fields->loadedDylibs);
        writer.key("rpaths");
        writeTexts(writer, fields->rpaths);
        writer.memberBool("is_encrypted", fields->isEncrypted);
        if (fields->minOSVersion) writer.member("min_os_version", *fields->minOSVersion);
    }
    writer.endObject();
}

}  // namespace tarvelon::sysext
