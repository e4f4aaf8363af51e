// Stand-in for macOS's `codesign`, from the signing database under the tool's root folder:
//   - display: `codesign -d [-v...] <path>...` writes each path's signature report to standard
//     error, as the platform's tool does;
//   - verification of a signature: `codesign --verify --verbose <path>...` (the bundle's main
//     executable listed in the database) prints "<path>: valid on disk" and "<path>: satisfies its
//     Designated Requirement" at --verbose, and exits with status 0;
//   - verification against a requirement: `codesign --verify -R =<requirement> <path>...` (also
//     `-R=<requirement>`) is silent with status 0 when every path satisfies the requirement text;
//     a requirement that the code fails gives "test-requirement: code failed to satisfy specified
//     code requirement(s)" and status 3, text that does not compile status 1.
// An unsigned file fails with "<path>: code object is not signed at all" and status 1.

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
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
    std::fputs("Usage: codesign -d [-v...] path ...\n       codesign --verify [--verbose] [-R =requirement] path ...\n",
               stderr);
    return 2;
}

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::string databasePath() {
    if (auto root = tools::toolRoot("/usr/bin/codesign")) return *root + "/var/db/tarvelon/codesign.json";
    return security::SigningDatabase::defaultPath();
}

struct Code {
    std::string executable;  // symbolic links resolved
    bool bundle = false;
    const security::SigningInformation* signature = nullptr;
};

// The signed code at a path (an application bundle stands for its executable), or status 1 after
// the platform tool's failure text.
int lookUp(const std::string& path, const security::SigningDatabase::Entries& entries, Code& code) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        say(path + ": No such file or directory\n");
        return 1;
    }
    std::string executable = path;
    code.bundle = S_ISDIR(info.st_mode);
    if (code.bundle) {
        auto inside = fnd::Bundle(path).executablePath();
        if (!inside || ::stat(inside->c_str(), &info) != 0) {
            say(path + ": bundle format unrecognized, invalid, or unsuitable\n");
            return 1;
        }
        executable = *inside;
    }
    code.executable = fnd::resolvingSymlinks(executable);
    const auto entry = entries.find(code.executable);
    if (entry == entries.end()) {
        say(path + ": code object is not signed at all\n");
        return 1;
    }
    code.signature = &entry->second;
    return 0;
}

// 0 when the path's signature was reported, 1 otherwise.
int display(const std::string& path, const security::SigningDatabase::Entries& entries, int verbosity) {
    Code code;
    if (const int status = lookUp(path, entries, code); status != 0) return status;
    say(tools::signatureReport(code.executable, code.bundle, *code.signature, verbosity));
    return 0;
}

// 0 when the path's code satisfies the requirement, 3 when it does not, 1 when it is not signed.
int verify(const std::string& path, const security::SigningDatabase::Entries& entries,
           const security::CodeRequirement& requirement) {
    Code code;
    if (const int status = lookUp(path, entries, code); status != 0) return status;
    if (security::checkValidity({code.executable, *code.signature}, requirement) != security::errSecSuccess) {
        say("test-requirement: " + *security::copyErrorMessageString(security::errSecCSReqFailed) + "\n");
        return 3;
    }
    return 0;
}

// 0 when the path's code is signed (listed in the database), 1 otherwise.
int verifySigned(const std::string& path, const security::SigningDatabase::Entries& entries, int verbosity) {
    Code code;
    if (const int status = lookUp(path, entries, code); status != 0) return status;
    if (verbosity > 0) say(path + ": valid on disk\n" + path + ": satisfies its Designated Requirement\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool displayMode = false;
    bool verifyMode = false;
    std::optional<std::string> requirementArgument;
    int verbosity = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--verify") {
            verifyMode = true;
        } else if (arg.starts_with("-R")) {
            // As with the platform's option parser, "-R=x" is "-R" with the value "=x".
            if (arg.size() > 2) {
                requirementArgument = std::string(arg.substr(2));
            } else if (i + 1 < argc) {
                requirementArgument = argv[++i];
            } else {
                return usage();
            }
        } else if (arg == "--display") {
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
    if (displayMode == verifyMode || paths.empty() || (displayMode && requirementArgument.has_value())) return usage();

    std::shared_ptr<const security::CodeRequirement> requirement;
    if (verifyMode && requirementArgument) {
        // Only inline text ("=" in front) is read; a requirement file is not.
        if (!requirementArgument->starts_with("=")) return usage();
        auto compiled = security::CodeRequirement::create(std::string_view(*requirementArgument).substr(1));
        if (compiled.status != security::errSecSuccess) {
            say("codesign: " + *security::copyErrorMessageString(compiled.status) + ": " + compiled.errorDetail + "\n");
            return 1;
        }
        requirement = compiled.requirement;
    }

    security::SigningDatabase::Entries entries;
    try {
        entries = security::SigningDatabase::read(databasePath());
    } catch (const std::exception& error) {
        say(std::string("codesign: signing database unreadable: ") + error.what() + "\n");
        return 1;
    }
    int status = 0;
    for (const auto& path : paths) {
        int result = 0;
        if (requirement) {
            result = verify(path, entries, *requirement);
        } else if (verifyMode) {
            result = verifySigned(path, entries, verbosity);
        } else {
            result = display(path, entries, verbosity);
        }
        if (result != 0) status = result;
    }
    return status;
}
