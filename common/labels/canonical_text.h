#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelon::common {

// Text comparison as the rule model means it: two texts are equal when they are canonically
// equivalent ("é" precomposed equals "e" followed by a combining acute accent). Rule texts come
// from people and file systems that store either form, so byte equality alone would miss matches.
//
// Bytes equal is the fast path; two different ASCII texts are never equivalent; otherwise both
// are compared in their NFC form. Text that is not valid UTF-8 is equal only to the same bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// The NFC form of valid UTF-8 text; other text is returned unchanged.
std::string canonicalForm(std::string_view text);

// A hash consistent with `canonicallyEquivalent`: the hash of the NFC form.
std::size_t canonicalHash(std::string_view text);

bool isASCII(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates, truncated sequences or code points beyond
// U+10FFFF. Any length.
bool isWellFormedUTF8(std::string_view text);

}  // namespace tarvelon::common
