#pragma once

// Small text and digest helpers shared by the agent's requests and records.

#include <string>
#include <string_view>

namespace tarvelon::vlib::vlib {

// Lower-case hexadecimal of the bytes.
std::string hexText(std::string_view bytes);
// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string HexMD5HashOfBytes(std::string_view bytes);
// The MD5 of the bytes in standard base64 with padding (24 characters).
std::string Base64MD5HashOfBytes(std::string_view bytes);

// White space removed at both ends (Go's strings.TrimSpace), then trailing NUL characters.
std::string Chomp(std::string_view text);

}  // namespace tarvelon::vlib::vlib
