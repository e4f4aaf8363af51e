#pragma once

// Stand-ins of macOS tools are started with a reduced environment (often PATH alone), so they
// cannot learn the root folder from TARVELON_ROOT. An installed stand-in lives at
// "<root><its macOS path>" (for example "<root>/usr/bin/codesign", as a copy or a symbolic link)
// and finds the root from the path it was started through.

#include <optional>
#include <string>
#include <string_view>

namespace tarvelon::platform::tools {

// The root folder of a tool whose macOS path is `toolPath` ("/usr/bin/codesign"): the prefix
// before that path in the path the process was executed through (a symbolic link kept), else in
// /proc/self/exe; "" for a tool installed at its macOS path itself. None when neither path ends in
// `toolPath`.
std::optional<std::string> toolRoot(std::string_view toolPath);

// The prefix of `executedPath` before `toolPath`, when it ends with it.
std::optional<std::string> rootBefore(std::string_view executedPath, std::string_view toolPath);

}  // namespace tarvelon::platform::tools
