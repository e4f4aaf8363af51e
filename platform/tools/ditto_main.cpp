// Stand-in for macOS's `ditto`, in the one form the system uses: unpacking a ZIP archive into a
// folder, `ditto -x -k [--rsrc|--norsrc] <archive> <folder>` (options in any order). Failures print
// "ditto: <reason>" and exit with status 1; other forms print the usage and exit with status 1.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tools/zip_extract.h"

int main(int argc, char** argv) {
    bool extract = false;
    bool zip = false;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-x") {
            extract = true;
        } else if (arg == "-k") {
            zip = true;
        } else if (arg == "-xk" || arg == "-kx") {
            extract = zip = true;
        } else if (arg == "--rsrc" || arg == "--norsrc") {
            // Resource forks: the stand-in has none to keep, and skips "__MACOSX/" in any case.
        } else if (!arg.empty() && arg.front() == '-') {
            operands.clear();
            break;
        } else {
            operands.emplace_back(arg);
        }
    }
    if (!extract || !zip || operands.size() != 2) {
        std::fputs("usage: ditto -x -k [--rsrc] archive destination\n", stderr);
        return 1;
    }
    if (auto problem = tarvelon::platform::tools::extractZip(operands[0], operands[1])) {
        std::fprintf(stderr, "ditto: %s\n", problem->c_str());
        return 1;
    }
    return 0;
}
