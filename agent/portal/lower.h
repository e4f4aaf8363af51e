#pragma once

#include <string>
#include <string_view>

namespace tarvelon::agent {

// Lower case as the portal's own texts are compared: every code point through its simple Unicode
// lower-case mapping, and every byte that is not UTF-8 replaced by U+FFFD.
std::string toLower(std::string_view text);

}  // namespace tarvelon::agent
