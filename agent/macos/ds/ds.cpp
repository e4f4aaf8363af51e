#include "agent/macos/ds/ds.h"

#include <dirent.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "platform/gostd/quote.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"

namespace tarvelon::agent::ds {

namespace {

namespace fnd = platform::foundation;
namespace file = vlib::file;
namespace log = vlib::log;
using namespace std::chrono_literals;

constexpr std::string_view kFalseShell = "/usr/bin/false";

const RE2& attributePattern() {
    static const RE2* const pattern = new RE2(R"(^dsAttrTypeStandard\:([^:]+):\s+([^\s]+))");
    return *pattern;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Go's url.QueryUnescape: percent escapes and "+" as a blank.
gostd::Result<std::string> queryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return gostd::Unexpected(gostd::Error(
                    "invalid URL escape " + gostd::Quote(text.substr(i, std::min<std::size_t>(3, text.size() - i)))));
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Go's strconv.ParseInt(text, 10, 64), with its texts.
gostd::Result<std::int64_t> parseInt64(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    const auto failure = [&](const char* reason) {
        return gostd::Unexpected(
            gostd::Error(gostd::Sprintf("strconv.ParseInt: parsing %s: %s", gostd::Quote(text), reason)));
    };
    if (digits.empty()) return failure("invalid syntax");
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return failure("invalid syntax");
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (error == std::errc::result_out_of_range || end != digits.data() + digits.size() || magnitude > bound) {
        return failure("value out of range");
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The number of entries directly inside the folder; none when it cannot be listed.
std::optional<std::int64_t> countEntries(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
    if (!folder) return std::nullopt;
    std::int64_t count = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    if (errno != 0) return std::nullopt;
    return count;
}

void checkHomeFolder(User& user) {
    const std::string& home = user.NFSHomeDirectory;
    const std::string path = !home.empty() && home.front() == '/' ? fnd::rootedPath(home) : home;
    if (!file::Stat(path)) return;
    user.HomeDirectoryExists = true;
    log::Tracef("listing %s", path);
    if (auto count = countEntries(path)) user.HomeDirectoryFileCount = *count;
}

}  // namespace

std::vector<std::string> dsclArguments() {
    return {"-raw",
            "-q",
            "-url",
            ".",
            "-readall",
            "/Users",
            "dsAttrTypeStandard:UniqueID",
            "dsAttrTypeStandard:PrimaryGroupID",
            "dsAttrTypeStandard:NFSHomeDirectory",
            "dsAttrTypeStandard:RecordName",
            "dsAttrTypeStandard:UserShell"};
}

UsersResult parseUsers(std::string_view output) {
    UsersResult result;
    std::vector<gostd::Error> failures;
    for (const std::string_view record : split(output, "\n-\n")) {
        // A value that dscl wraps continues on lines that begin with a blank.
        std::string joined;
        joined.reserve(record.size());
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (record[i] == '\n' && i + 1 < record.size() && record[i + 1] == ' ') {
                joined.push_back(' ');
                ++i;
            } else {
                joined.push_back(record[i]);
            }
        }
        User user;
        bool anyAttribute = false;
        std::vector<gostd::Error> recordFailures;
        for (const std::string_view line : split(joined, "\n")) {
            std::string name;
            std::string encoded;
            if (!RE2::PartialMatch(line, attributePattern(), &name, &encoded)) continue;
            anyAttribute = true;
            auto value = queryUnescape(encoded);
            if (!value) {
                recordFailures.push_back(value.error());
                continue;
            }
            if (name == "UniqueID" || name == "PrimaryGroupID") {
                auto number = parseInt64(*value);
                if (!number) {
                    recordFailures.push_back(number.error());
                    continue;
                }
                (name == "UniqueID" ? user.UniqueID : user.PrimaryGroupID) = *number;
            } else if (name == "RecordName") {
                user.RecordName = *value;
            } else if (name == "UserShell") {
                user.UserShell = *value;
            } else if (name == "NFSHomeDirectory") {
                user.NFSHomeDirectory = *value;
            }
        }
        if (!recordFailures.empty()) {
            // The record is left out; its failures join the overall list one by one.
            failures.insert(failures.end(), recordFailures.begin(), recordFailures.end());
            continue;
        }
        // An empty listing (no users) or a stray separator is no account.
        if (!anyAttribute || user.UserShell == kFalseShell) continue;
        result.users.push_back(std::move(user));
    }
    result.err = gostd::errorList(std::move(failures));
    return result;
}

UsersResult Users(vlib::command::Runner& runner) {
    auto output = runner.ExecuteWithTimeout(1h, "dscl", dsclArguments());
    if (!output) return {{}, output.error()};
    auto result = parseUsers(*output);
    for (auto& user : result.users) checkHomeFolder(user);
    return result;
}

}  // namespace tarvelon::agent::ds
