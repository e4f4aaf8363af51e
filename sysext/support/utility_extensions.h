#pragma once

// Small helpers the extension's components share: digests as text, the path of a file named by a
// folder and a name as messages carry them, and the cut of an argument list to a total length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoint_security/es_types.h"

namespace tarvelon::sysext {

// Each byte as two lower-case hexadecimal digits, in order; empty for no bytes.
std::string hexString(std::span<const std::uint8_t> bytes);
// The same digits written at `out`, which has room for twice as many characters as there are
// bytes; returns the end of what was written.
char* writeHex(std::span<const std::uint8_t> bytes, char* out);

inline constexpr std::string_view kUnableToGetHash = "<unable to get hash>";

// The SHA-256 of the text's UTF-8 bytes as `hexString` (64 digits). Text that is not valid UTF-8
// has no UTF-8 form without loss and gives kUnableToGetHash.
std::string sha256Hex(std::string_view text);

using SHA256Digest = std::array<std::uint8_t, 32>;
// The SHA-256 of bytes, whatever they hold.
SHA256Digest sha256(std::string_view bytes);

// The folder's path, "/", then the name; none when the folder's path is null or not valid UTF-8.
// A name that is null or not valid UTF-8 counts as empty (the slash stays). Both are read up to
// their first NUL byte.
std::optional<std::string> joinedPath(const platform::endpoint_security::es_file_t& directory,
                                      const platform::endpoint_security::es_string_token_t& filename);

// The leading texts whose running total of characters stays below `totalLength`; the first text
// that would reach it and all after it are dropped.
std::vector<std::string> truncated(const std::vector<std::string>& texts, std::size_t totalLength);

}  // namespace tarvelon::sysext
