// Stand-in for macOS's `csrutil`: `csrutil status` prints the platform's sentence on System
// Integrity Protection. Here the kernel's lockdown stands for it: enabled when
// "/sys/kernel/security/lockdown" under the tool's root selects any mode but "none".

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/tools/tool_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace tools = tarvelon::platform::tools;

// The lockdown file lists the modes with the active one in brackets: "none [integrity] confidentiality".
bool lockdownEnabled(const std::string& root) {
    std::string modes;
    try {
        modes = fnd::readFile(root + "/sys/kernel/security/lockdown");
    } catch (const std::exception&) {
        return false;
    }
    const auto open = modes.find('[');
    const auto close = modes.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return false;
    return modes.substr(open + 1, close - open - 1) != "none";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "status") {
        std::fputs("usage: csrutil status\n", stderr);
        return 1;
    }
    const std::string root = tools::toolRoot("/usr/bin/csrutil").value_or("");
    std::printf("System Integrity Protection status: %s.\n", lockdownEnabled(root) ? "enabled" : "disabled");
    return 0;
}
