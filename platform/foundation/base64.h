#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvelon::platform::foundation {

// Standard alphabet with padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// None when the text is not canonical standard base64 (whitespace is not skipped).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tarvelon::platform::foundation
