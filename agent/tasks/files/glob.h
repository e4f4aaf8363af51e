#pragma once

// File-name patterns as Go's path/filepath matches them on Unix: within one path component "*"
// matches any run of characters but "/", "?" one character, "[...]" a class with ranges and "^"
// negation, and "\" escapes the next character. A leading "." is matched like any character.

#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

// "syntax error in pattern".
const gostd::Error& ErrBadPattern();

// Whether the whole name matches. A malformed pattern fails, even when the name already differs.
gostd::Result<bool> globMatch(std::string_view pattern, std::string_view name);

// The paths that match, each folder's names in lexical order; wildcards may stand in any
// component. A pattern without wildcards yields itself when something (a dangling link included)
// is at that path. Unreadable folders contribute nothing; only a malformed pattern fails.
gostd::Result<std::vector<std::string>> globFiles(const std::string& pattern);

}  // namespace tarvelon::agent
