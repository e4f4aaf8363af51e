#pragma once

#include <string>
#include <string_view>

namespace tarvelon::common {

// Texts from the portal are compared as the platform compares strings: equal when canonically
// equivalent ("é" precomposed equals "e" with a combining accent), with no case folding.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// The text in Normalization Form C; two texts are canonically equivalent exactly when their
// canonical forms are byte-equal. Text that is not valid UTF-8 is returned unchanged.
std::string canonicalForm(std::string_view text);

// True when every byte is ASCII; such texts are their own canonical form.
bool isASCII(std::string_view text);

}  // namespace tarvelon::common
