#pragma once

// Orders dotted version texts as the update check does: components compared as decimal integers
// (a component that is not a number, or is missing, counts as 0), so 1.2 equals 1.2.0 and 1.10 is
// newer than 1.9.

#include <string_view>

namespace tarvelon::vlib::version {

// 1 when `first` is newer, -1 when older, 0 when equal.
int compare(std::string_view first, std::string_view second);

}  // namespace tarvelon::vlib::version
