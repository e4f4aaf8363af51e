// Stand-in for macOS's `sw_vers`: prints the system's version values from
// "/System/Library/CoreServices/SystemVersion.plist" under the tool's root folder. With
// "-productName", "-productVersion" or "-buildVersion" it prints that one value; without an
// argument all three as "Name:\tvalue" lines. An unreadable file fails with status 1.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/foundation/system_version.h"
#include "platform/foundation/value.h"
#include "platform/tools/tool_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace tools = tarvelon::platform::tools;

std::string text(const fnd::Value& record, std::string_view key) { return fnd::systemVersionText(record, key); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fputs("usage: sw_vers [-productName|-productVersion|-buildVersion]\n", stderr);
        return 1;
    }
    const std::string root = tools::toolRoot("/usr/bin/sw_vers").value_or("");
    fnd::Value record;
    try {
        record = fnd::readSystemVersion(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sw_vers: unable to read %s: %s\n", std::string(fnd::kSystemVersionFile).c_str(),
                     error.what());
        return 1;
    }
    if (argc == 1) {
        std::printf("ProductName:\t\t%s\nProductVersion:\t\t%s\nBuildVersion:\t\t%s\n",
                    text(record, "ProductName").c_str(), text(record, "ProductVersion").c_str(),
                    text(record, "ProductBuildVersion").c_str());
        return 0;
    }
    const std::string_view option = argv[1];
    std::string key;
    if (option == "-productName") {
        key = "ProductName";
    } else if (option == "-productVersion") {
        key = "ProductVersion";
    } else if (option == "-buildVersion") {
        key = "ProductBuildVersion";
    } else {
        std::fputs("usage: sw_vers [-productName|-productVersion|-buildVersion]\n", stderr);
        return 1;
    }
    std::printf("%s\n", text(record, key).c_str());
    return 0;
}
