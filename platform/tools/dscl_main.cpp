// Stand-in for macOS's `dscl`, reading user records from the passwd database
// ("/etc/passwd" under the tool's root folder). Two forms:
//   dscl [-raw] [-q] [-url] . -readall /Users [attribute ...]
//       every user as "<attribute>: <value>" lines (with -raw the names carry the
//       "dsAttrTypeStandard:" prefix; with -url values are percent-encoded), records separated by a
//       line holding "-"; without attributes all five are printed;
//   dscl . -list /Users [attribute]
//       one user name a line, or name and the attribute's value in two columns.
// Attributes: NFSHomeDirectory, PrimaryGroupID, RecordName, UniqueID, UserShell.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/tools/tool_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace tools = tarvelon::platform::tools;

constexpr std::string_view kStandardPrefix = "dsAttrTypeStandard:";
// In the order the platform prints a record's attributes.
const std::vector<std::string> kAttributes = {"NFSHomeDirectory", "PrimaryGroupID", "RecordName", "UniqueID",
                                              "UserShell"};

using Record = std::map<std::string, std::string>;

std::vector<Record> readUsers(const std::string& root) {
    std::vector<Record> users;
    std::istringstream lines(fnd::readFile(root + "/etc/passwd"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const auto colon = line.find(':', start);
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (fields.size() < 7) continue;
        users.push_back({{"RecordName", fields[0]},
                         {"UniqueID", fields[2]},
                         {"PrimaryGroupID", fields[3]},
                         {"NFSHomeDirectory", fields[5]},
                         {"UserShell", fields[6]}});
    }
    return users;
}

std::string urlEncoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// "UniqueID" from "UniqueID" or "dsAttrTypeStandard:UniqueID"; empty when unknown.
std::string attributeName(std::string_view argument) {
    if (argument.starts_with(kStandardPrefix)) argument.remove_prefix(kStandardPrefix.size());
    const auto known = std::find(kAttributes.begin(), kAttributes.end(), argument);
    return known == kAttributes.end() ? std::string() : *known;
}

int usage() {
    std::fputs("usage: dscl [-raw] [-q] [-url] . -readall /Users [attribute ...] | dscl . -list /Users [attribute]\n",
               stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    bool raw = false;
    bool url = false;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view option = argv[at];
        if (option == "-raw") {
            raw = true;
        } else if (option == "-url") {
            url = true;
        } else if (option != "-q") {
            break;
        }
    }
    if (argc - at < 3 || std::string_view(argv[at]) != "." || std::string_view(argv[at + 2]) != "/Users")
        return usage();
    const std::string_view verb = argv[at + 1];
    std::vector<std::string> wanted;
    for (int i = at + 3; i < argc; ++i) {
        auto name = attributeName(argv[i]);
        if (!name.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
    }

    std::vector<Record> users;
    try {
        users = readUsers(tools::toolRoot("/usr/bin/dscl").value_or(""));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dscl: unable to read the user records: %s\n", error.what());
        return 1;
    }

    if (verb == "-list") {
        if (wanted.size() > 1) return usage();
        std::size_t width = 0;
        for (const auto& user : users) width = std::max(width, user.at("RecordName").size());
        for (const auto& user : users) {
            if (wanted.empty()) {
                std::printf("%s\n", user.at("RecordName").c_str());
            } else {
                std::printf("%-*s %s\n", static_cast<int>(width), user.at("RecordName").c_str(),
                            user.at(wanted.front()).c_str());
            }
        }
        return 0;
    }
    if (verb != "-readall") return usage();
    std::vector<std::string> printed;
    for (const auto& name : kAttributes) {
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) printed.push_back(name);
    }
    for (std::size_t i = 0; i < users.size(); ++i) {
        if (i > 0) std::puts("-");
        for (const auto& name : printed) {
            const std::string& value = users[i].at(name);
            if (value.empty()) continue;  // an attribute without values is not printed
            std::printf("%s%s: %s\n", raw ? std::string(kStandardPrefix).c_str() : "", name.c_str(),
                        (url ? urlEncoded(value) : value).c_str());
        }
    }
    return 0;
}
