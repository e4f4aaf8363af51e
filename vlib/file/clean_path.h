#pragma once

#include <string>
#include <string_view>

namespace tarvelon::vlib::file {

// Go's path.Clean (and filepath.Clean on a Unix system): repeated separators, "." elements and
// resolvable ".." elements removed as text, ".." at the root dropped, no trailing "/"; "." for an
// empty result. Links are not resolved.
std::string cleanPath(std::string_view path);

}  // namespace tarvelon::vlib::file
