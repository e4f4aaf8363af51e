// Stand-in for macOS's `codesign`, display mode only: `codesign -d [-v...] <path>...` writes each
// path's signature report to standard error, as the platform's tool does, from the signing
// database under the tool's root folder. An unsigned file fails with "<path>: code object is not
// signed at all" and status 1.

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/security/code_signing.h"
#include "platform/tools/signature_report.h"
#include "platform/tools/tool_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace security = tarvelon::platform::security;
namespace tools = tarvelon::platform::tools;

int usage() {
    std::fputs("Usage: codesign -d [-v...] path ...\n", stderr);
    return 2;
}

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::string databasePath() {
    if (auto root = tools::toolRoot("/usr/bin/codesign")) return *root + "/var/db/tarvelon/codesign.json";
    return security::SigningDatabase::defaultPath();
}

// 0 when the path's signature was reported, 1 otherwise.
int display(const std::string& path, const security::SigningDatabase::Entries& entries, int verbosity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        say(path + ": No such file or directory\n");
        return 1;
    }
    std::string executable = path;
    const bool bundle = S_ISDIR(info.st_mode);
    if (bundle) {
        auto inside = fnd::Bundle(path).executablePath();
        if (!inside || ::stat(inside->c_str(), &info) != 0) {
            say(path + ": bundle format unrecognized, invalid, or unsuitable\n");
            return 1;
        }
        executable = *inside;
    }
    const auto real = fnd::resolvingSymlinks(executable);
    const auto entry = entries.find(real);
    if (entry == entries.end()) {
        say(path + ": code object is not signed at all\n");
        return 1;
    }
    say(tools::signatureReport(real, bundle, entry->second, verbosity));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool displayMode = false;
    int verbosity = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--display") {
            displayMode = true;
        } else if (arg.starts_with("--verbose=")) {
            verbosity = std::atoi(argv[i] + 10);
        } else if (arg == "--verbose") {
            ++verbosity;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            for (const char letter : arg.substr(1)) {
                if (letter == 'd') {
                    displayMode = true;
                } else if (letter == 'v') {
                    ++verbosity;
                } else {
                    return usage();
                }
            }
        } else if (!arg.empty() && arg[0] != '-') {
            paths.emplace_back(arg);
        } else {
            return usage();
        }
    }
    if (!displayMode || paths.empty()) return usage();

    security::SigningDatabase::Entries entries;
    try {
        entries = security::SigningDatabase::read(databasePath());
    } catch (const std::exception& error) {
        say(std::string("codesign: signing database unreadable: ") + error.what() + "\n");
        return 1;
    }
    int status = 0;
    for (const auto& path : paths) status |= display(path, entries, verbosity);
    return status;
}
