#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvelon::common {

// The calling thread's call stack as text lines, innermost first, starting with the frame of the
// function that calls this one. Each line has the six-part layout that the reporter parses:
//   <frame number> <image name> 0x<address> <symbol> + <offset>
// The symbol is the mangled name that the dynamic linker knows for the address (executables export
// theirs only when linked with ENABLE_EXPORTS); without one it is the image's load address, so the
// line still has six parts. An image name holding a space gives more parts, as on the platform.
[[gnu::noinline]] std::vector<std::string> callStackSymbols();

// The identifier of a source file as reports carry it: the module (the top-level folder of the
// tree) and the file name, "common/bugsnag.cpp". Paths outside the tree keep their folder and name.
std::string fileID(std::string_view sourcePath);

}  // namespace tarvelon::common
