#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelon::platform::foundation {

// Length of the well-formed UTF-8 sequence that starts at `s[i]` (1 for ASCII), or 0 when the
// bytes there are not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD, one
// replacement per byte: what the JSON writer writes, so that every format carries the same text.
std::string replacingInvalidUTF8(std::string_view s);

}  // namespace tarvelon::platform::foundation
