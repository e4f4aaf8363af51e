#pragma once

// Unpacks a ZIP archive into a folder as the platform's `ditto -x -k` does: modes kept, symbolic
// links restored as links, the "__MACOSX/" resource-fork folder skipped. Archives come from
// outside, so nothing is ever written outside the folder: names are joined as text and refused
// when absolute or climbing out, every folder on the way is opened without following a link, files
// are created exclusively, links are restored only when their target stays inside the archive's
// top folder they belong to, and the number of entries and the bytes written are capped.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvelon::platform::tools {

struct ExtractLimits {
    std::uint64_t maxEntries = 200'000;
    std::uint64_t maxTotalBytes = std::uint64_t{4} << 30;
};

// None on success; otherwise what failed (the folder may hold part of the archive).
std::optional<std::string> extractZip(const std::string& archive, const std::string& folder,
                                      const ExtractLimits& limits = {});

}  // namespace tarvelon::platform::tools
