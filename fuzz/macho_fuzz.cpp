// Executables' Mach-O headers: the first bytes of a file, universal slices read from the same
// bytes at their offsets.

#include <optional>
#include <string>

#include "fuzz/fuzz_target.h"
#include "sysext/enrichment/macho_parser.h"

using tarvelon::sysext::MachOParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = tarvelon::fuzz::bytesOf(data, size);
    if (bytes.size() < 4) return 0;
    const auto head = bytes.substr(0, MachOParser::kReadLimit);
    const auto info = MachOParser::parseHead(
        head,
        [&](std::uint64_t offset) -> std::optional<std::string> {
            if (offset >= bytes.size()) return std::string();
            return std::string(bytes.substr(offset, MachOParser::kReadLimit));
        },
        "/fuzz");
    tarvelon::fuzz::require(info.magicBytes.size() == 10);
    if (info.fields) {
        tarvelon::fuzz::require(info.isMacho && !info.fields->architectures.empty());
        tarvelon::fuzz::require(info.fields->architectures.size() <= MachOParser::kMaxFatArchitectures);
    }
    return 0;
}
