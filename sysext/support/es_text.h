#pragma once

// Texts of endpoint-security messages, read as the extension's records need them. A text is taken
// up to its first NUL byte. A text a record requires is decoded with ill-formed UTF-8 replaced by
// U+FFFD (absent only when the token is null: the record is then not made); an optional text is
// absent when the token is null or its bytes are not valid UTF-8. Lengths count characters
// (extended grapheme clusters), not bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/endpoint_security/es_types.h"

namespace tarvelon::sysext {

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decodedLeniently(std::string_view bytes);

// A required text: none only for a null token.
std::optional<std::string> requiredText(const platform::endpoint_security::es_string_token_t& token);
// An optional text: none for a null token or bytes that are not valid UTF-8.
std::optional<std::string> optionalText(const platform::endpoint_security::es_string_token_t& token);
// A fixed-size text array (a mount's statfs names): up to the first NUL, decoded leniently.
std::string lenientText(std::string_view bytes);

// The number of extended grapheme clusters of UTF-8 text (ill-formed bytes count as U+FFFD), at
// most `limit`: counting stops there, so a long text costs no more than the limit needs.
std::size_t characterCount(std::string_view text, std::size_t limit = SIZE_MAX);

}  // namespace tarvelon::sysext
