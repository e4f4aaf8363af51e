#pragma once

// Searching a folder tree for file names: regular expressions in Go's syntax (RE2), at most the
// first 4,096 entries of each folder in the order the system lists them, symbolic links never
// followed, and one limit shared by the whole search.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"

namespace re2 {
class RE2;
}

namespace tarvelon::vlib::find {

// Entries of one folder that are looked at.
inline constexpr std::size_t kMaxEntriesPerFolder = 4096;

// Paths (the folder joined with the entry's name) of the entries below `folder` whose names match
// `pattern` (unanchored, as Go's MatchString), at most `limit`. Folders are searched, not matched.
// A failure anywhere below ends the whole search. A null or invalid pattern fails with
// "unable to find %s in %s: invalid pattern".
platform::gostd::Result<std::vector<std::string>> Pattern(const std::string& folder, const re2::RE2* pattern,
                                                          std::int64_t limit);

// `Pattern` with the names that end in `suffix` (taken literally).
platform::gostd::Result<std::vector<std::string>> Suffix(const std::string& folder, std::string_view suffix,
                                                         std::int64_t limit);

}  // namespace tarvelon::vlib::find
