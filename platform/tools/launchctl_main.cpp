// Stand-in for macOS's `launchctl`: the system domain of the machine under the root folder that
// the tool was started from ("<root>/bin/launchctl").

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/launchd/launchctl.h"
#include "platform/tools/tool_root.h"

int main(int argc, char** argv) {
    const auto root = tarvelon::platform::tools::toolRoot("/bin/launchctl");
    if (!root) {
        std::fputs("launchctl: not installed at <root>/bin/launchctl\n", stderr);
        return 1;
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = tarvelon::platform::launchd::runLaunchctl(*root, arguments, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    return status;
}
