#include "platform/tools/tool_root.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <climits>

namespace tarvelon::platform::tools {

std::optional<std::string> rootBefore(std::string_view executedPath, std::string_view toolPath) {
    if (executedPath.size() < toolPath.size() ||
        executedPath.substr(executedPath.size() - toolPath.size()) != toolPath) {
        return std::nullopt;
    }
    return std::string(executedPath.substr(0, executedPath.size() - toolPath.size()));
}

std::optional<std::string> toolRoot(std::string_view toolPath) {
    // The file name given to execve, symbolic links unresolved.
    if (const auto* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        executed != nullptr && executed[0] == '/') {
        if (auto root = rootBefore(executed, toolPath)) return root;
    }
    char buffer[PATH_MAX];
    const auto length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return rootBefore(std::string_view(buffer, static_cast<std::size_t>(length)), toolPath);
}

}  // namespace tarvelon::platform::tools
