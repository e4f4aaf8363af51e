#include "agent/macos/mdmprofiles/mdmprofiles.h"

#include <re2/re2.h>

#include <charconv>
#include <map>

#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "platform/gostd/quote.h"

namespace tarvelon::agent::mdmprofiles {

namespace {

using namespace std::chrono_literals;

const RE2& indexedPrefixPattern() {
    static const RE2* const pattern = new RE2(R"(^[^\[]+\[(\d+)\]\s+)");
    return *pattern;
}

const RE2& attributePattern() {
    static const RE2* const pattern = new RE2(R"(^attribute\:\s*([\w]+)\s*\:\s*(.*)$)");
    return *pattern;
}

const RE2& payloadPattern() {
    static const RE2* const pattern = new RE2(R"(^([^=]+\b)\s*=\s*(.*)$)");
    return *pattern;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find('\n', start);
        if (at == std::string_view::npos) break;
        lines.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

// The tool's "(null)" stands for no value.
std::string valueOrEmpty(std::string value) { return value == "(null)" ? std::string() : value; }

// Go's strconv.Atoi, with its texts.
gostd::Result<std::int64_t> atoi(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    const bool negative = !digits.empty() && digits[0] == '-' && text[0] != '+';
    if (negative) digits.remove_prefix(1);
    const auto failure = [&](const char* reason) {
        return gostd::Unexpected(
            gostd::Error(gostd::Sprintf("strconv.Atoi: parsing %s: %s", gostd::Quote(text), reason)));
    };
    if (digits.empty()) return failure("invalid syntax");
    for (const char c : digits) {
        if (c < '0' || c > '9') return failure("invalid syntax");
    }
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (error == std::errc::result_out_of_range || end != digits.data() + digits.size() || magnitude > bound) {
        return failure("value out of range");
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::vector<std::vector<std::string>> linesByIndexedPrefix(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> groups;
    std::map<std::int64_t, std::size_t> groupOf;  // index → position in `groups`
    for (const auto& line : lines) {
        re2::StringPiece input(line);
        std::string number;
        if (!RE2::Consume(&input, indexedPrefixPattern(), &number)) continue;
        std::int64_t index = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
        if (error != std::errc() || end != number.data() + number.size()) continue;
        auto [at, added] = groupOf.emplace(index, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].emplace_back(input.data(), input.size());
    }
    return groups;
}

Payload parsePayloadLines(const std::vector<std::string>& lines) {
    Payload payload;
    for (const auto& line : lines) {
        std::string key;
        std::string value;
        if (!RE2::PartialMatch(line, payloadPattern(), &key, &value)) continue;
        value = valueOrEmpty(std::move(value));
        if (key == "name") {
            payload.Name = value;
        } else if (key == "description") {
            payload.Description = value;
        } else if (key == "type") {
            payload.Type = value;
        } else if (key == "organization") {
            payload.Organization = value;
        } else if (key == "identifier") {
            payload.Identifier = value;
        } else if (key == "uuid") {
            payload.UUID = value;
        }
    }
    return payload;
}

gostd::Result<Profile> parseProfileLines(const std::vector<std::string>& lines) {
    Profile profile;
    std::vector<gostd::Error> failures;
    for (const auto& line : lines) {
        std::string name;
        std::string value;
        if (!RE2::PartialMatch(line, attributePattern(), &name, &value)) continue;
        value = valueOrEmpty(std::move(value));
        if (name == "name") {
            profile.Name = value;
        } else if (name == "configurationDescription") {
            profile.ConfigurationDescription = value;
        } else if (name == "installationDate") {
            profile.InstallationDate = value;
        } else if (name == "profileIdentifier") {
            profile.ProfileIdentifier = value;
        } else if (name == "profileUUID") {
            profile.ProfileUUID = value;
        } else if (name == "organization") {
            profile.Organization = value;
        } else if (name == "version") {
            if (auto version = atoi(value)) {
                profile.Version = *version;
            } else {
                failures.push_back(version.error());
            }
        } else if (name == "removalDisallowed") {
            profile.RemovalDisallowed = value == "TRUE";
        } else if (name == "containsComputerItems") {
            profile.ContainsComputerItems = value == "TRUE";
        } else if (name == "installedByMDM") {
            profile.InstalledByMDM = value == "TRUE";
        } else if (name == "internaldata") {
            profile.InternalData = value == "TRUE";
        }
    }
    for (const auto& group : linesByIndexedPrefix(lines)) profile.Payloads.push_back(parsePayloadLines(group));
    if (auto failure = gostd::errorList(std::move(failures))) return gostd::Unexpected(*failure);
    return profile;
}

ProfilesResult parseProfiles(std::string_view output) {
    ProfilesResult result;
    std::vector<gostd::Error> failures;
    for (const auto& group : linesByIndexedPrefix(splitLines(output))) {
        auto profile = parseProfileLines(group);
        if (!profile) {
            // The profile's own list is flattened into the overall one.
            const auto& causes = profile.error().causes();
            failures.insert(failures.end(), causes.begin(), causes.end());
            continue;
        }
        result.profiles.push_back(std::move(*profile));
    }
    result.err = gostd::errorList(std::move(failures));
    return result;
}

ProfilesResult queryProfileAttributes(vlib::command::Runner& runner) {
    auto output = runner.ExecuteWithTimeout(60s, "profiles", {"list", "-all", "-verbose"});
    if (!output) return {{}, output.error()};
    return parseProfiles(*output);
}

std::string parseStatusSafe(std::string_view text) {
    if (text.find("Yes") != std::string_view::npos) return "true";
    if (text.find("No") != std::string_view::npos) return "false";
    return "unknown";
}

MdmEnrollmentResult parseEnrollmentStatus(std::string_view output) {
    MdmEnrollmentResult status;
    for (const auto& line : splitLines(output)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view key = std::string_view(line).substr(0, colon);
        const std::string_view rest = std::string_view(line).substr(colon + 1);
        if (key.find("Enrolled via DEP") != std::string_view::npos) {
            status.DEPEnrollment = parseStatusSafe(rest);
        } else if (key.find("MDM enrollment") != std::string_view::npos) {
            status.UserApproved = parseStatusSafe(rest);
        } else if (key.find("MDM server") != std::string_view::npos) {
            status.ServerURL = std::string(vlib::command::trimSpace(rest));
        }
    }
    return status;
}

EnrollmentResult queryStatusAttributes(vlib::command::Runner& runner) {
    auto output = runner.ExecuteWithTimeout(60s, "profiles", {"status", "-type", "enrollment"});
    if (!output) return {{"", "", ""}, output.error()};
    return {parseEnrollmentStatus(*output), std::nullopt};
}

}  // namespace tarvelon::agent::mdmprofiles
