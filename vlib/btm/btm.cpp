#include "vlib/btm/btm.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"

namespace tarvelon::vlib::btm {

namespace {

using gostd::Error;

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a UUID-shaped run (\w{8}-\w{4}-\w{4}-\w{4}-\w{12}) starting at `at`, or 0.
std::size_t uuidAt(std::string_view text, std::size_t at) {
    static constexpr int groups[] = {8, 4, 4, 4, 12};
    std::size_t position = at;
    for (std::size_t group = 0; group < 5; ++group) {
        if (group > 0) {
            if (position >= text.size() || text[position] != '-') return 0;
            ++position;
        }
        for (int i = 0; i < groups[group]; ++i, ++position) {
            if (position >= text.size() || !isWordChar(text[position])) return 0;
        }
    }
    return position - at;
}

bool containsUUID(std::string_view text) {
    for (std::size_t at = 0; at + 36 <= text.size(); ++at) {
        if (uuidAt(text, at) != 0) return true;
    }
    return false;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// "Records for UID <uid> : <uuid>" at the start of the line.
bool matchHeader(std::string_view line, std::string_view& uid, std::string_view& uuid) {
    constexpr std::string_view prefix = "Records for UID ";
    if (!line.starts_with(prefix)) return false;
    std::size_t at = prefix.size();
    const std::size_t uidStart = at;
    if (at < line.size() && line[at] == '-') ++at;
    const std::size_t digitsStart = at;
    while (at < line.size() && isDigit(line[at])) ++at;
    if (at == digitsStart) return false;
    uid = line.substr(uidStart, at - uidStart);
    if (line.substr(at, 3) != " : ") return false;
    at += 3;
    const std::size_t length = uuidAt(line, at);
    if (length == 0) return false;
    uuid = line.substr(at, length);
    return true;
}

struct KeyValue {
    std::string_view key;
    std::optional<std::string_view> value;  // none for "(null)"
};

std::optional<KeyValue> splitKeyValue(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    KeyValue pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
    if (pair.value == "(null)") pair.value.reset();
    return pair;
}

bool isNumberedEntry(const std::optional<KeyValue>& pair) {
    return pair && pair->value && !pair->key.empty() && (pair->key.front() == '#' || isDigit(pair->key.front()));
}

// The pieces between the first "[" and the last "]", each trimmed; none without both in order.
std::optional<std::vector<std::string>> bracketList(std::string_view value) {
    const auto open = value.find('[');
    const auto close = value.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::vector<std::string> list;
    std::string_view inside = value.substr(open + 1, close - open - 1);
    while (true) {
        const auto comma = inside.find(',');
        list.emplace_back(trim(inside.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        inside.remove_prefix(comma + 1);
    }
    return list;
}

// A decimal integer; not a number gives 0, beyond the range the nearest limit.
std::int64_t generation(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (!isDigit(c)) return 0;
    }
    std::int64_t value = 0;
    const std::string whole = std::string(negative ? "-" : "") + std::string(digits);
    const auto [at, failure] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (failure == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return failure == std::errc() ? value : 0;
}

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

gostd::Result<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || unhex(text[i + 1]) < 0 || unhex(text[i + 2]) < 0) {
            std::string_view bad = text.substr(i, 3);
            return gostd::Unexpected(Error("invalid URL escape " + gostd::Sprintf("%q", std::string(bad))));
        }
        out += static_cast<char>(unhex(text[i + 1]) * 16 + unhex(text[i + 2]));
        i += 2;
    }
    return out;
}

const std::string kExpectedStart = "expected user records or MDM payloads at start of input";
const std::string kExpectedAttribute = "expected user record attribute or 'Items:' header";
const std::string kExpectedItem = "expected user item attribute or 'Embedded Item Identifiers' header";
const std::string kExpectedEmbedded = "expected embedded item identifier entry";
const std::string kExpectedPayload = "expected MDM payload UUID";

enum class State { start, userAttributes, items, embeddedIdentifiers, payloadUUIDs };

// Fills one item attribute; false for an unknown key, a "(null)" where a value is required, or an
// unparsable URL.
bool setItemAttribute(UserItem& item, std::string_view key, const std::optional<std::string_view>& value) {
    const auto text = [&](std::string& field) {
        if (!value) return false;
        field = std::string(*value);
        return true;
    };
    const auto optionalText = [&](std::optional<std::string>& field) {
        if (value) field = std::string(*value);
        return true;
    };
    const auto list = [&](std::optional<std::vector<std::string>>& field) {
        if (!value) return false;
        if (auto parsed = bracketList(*value)) field = std::move(parsed);
        return true;
    };
    if (key == "UUID") return text(item.UUID);
    if (key == "Name") return optionalText(item.Name);
    if (key == "Developer Name") return optionalText(item.DeveloperName);
    if (key == "Team Identifier") return text(item.TeamIdentifier);
    if (key == "Type") return text(item.Type);
    if (key == "Flags") return list(item.Flags);
    if (key == "Disposition") return list(item.Disposition);
    if (key == "Identifier") return text(item.Identifier);
    if (key == "URL") {
        if (!value) return true;
        auto parsed = parseURL(*value);
        if (!parsed) return false;
        item.URL = std::move(*parsed);
        return true;
    }
    if (key == "Executable Path") return text(item.ExecutablePath);
    if (key == "Generation") {
        if (!value) return false;
        item.Generation = generation(*value);
        return true;
    }
    if (key == "Bundle Identifier") return text(item.BundleIdentifier);
    if (key == "Assoc. Bundle IDs") return list(item.AssociatedBundleIDs);
    if (key == "Parent Identifier") return text(item.ParentIdentifier);
    return false;
}

class Parser {
public:
    // None, or the reason the line is refused.
    std::optional<std::string> line(std::string_view line) {
        if (line.starts_with("======")) return std::nullopt;
        if (line.empty()) {
            if (state_ == State::embeddedIdentifiers) state_ = State::items;
            return std::nullopt;
        }
        std::string_view uid;
        std::string_view uuid;
        if (matchHeader(line, uid, uuid)) {
            closeRecord();
            record_ = UserRecord{};
            recordOpen_ = true;
            int number = 0;
            const auto [at, failure] = std::from_chars(uid.data(), uid.data() + uid.size(), number);
            record_.UserId = failure == std::errc() && at == uid.data() + uid.size() ? number : 0;
            record_.UUID = std::string(uuid);
            state_ = State::userAttributes;
            return std::nullopt;
        }
        if (line == "MDM Payload UUIDs:") {
            state_ = State::payloadUUIDs;
            return std::nullopt;
        }
        switch (state_) {
            case State::start:
                return kExpectedStart;
            case State::userAttributes: {
                if (line == "Items:") {
                    state_ = State::items;
                    return std::nullopt;
                }
                const auto pair = splitKeyValue(line);
                if (!pair) return kExpectedAttribute;
                const bool on = pair->value && *pair->value == "true";
                if (pair->key == "ServiceManagement migrated") {
                    record_.ServiceManagementMigrated = on;
                } else if (pair->key == "SharedFileList migrated") {
                    record_.SharedFileListMigrated = on;
                } else if (pair->key == "LaunchServices registered") {
                    record_.LaunchServicesRegistered = on;
                } else {
                    return kExpectedAttribute;
                }
                return std::nullopt;
            }
            case State::items: {
                if (line == "Embedded Item Identifiers:") {
                    state_ = State::embeddedIdentifiers;
                    return std::nullopt;
                }
                if (line.starts_with('#')) {
                    if (itemOpen_) record_.Items.push_back(std::move(item_));
                    item_ = UserItem{};
                    itemOpen_ = true;
                    return std::nullopt;
                }
                const auto pair = splitKeyValue(line);
                if (!pair || !setItemAttribute(item_, pair->key, pair->value)) return kExpectedItem;
                return std::nullopt;
            }
            case State::embeddedIdentifiers: {
                const auto pair = splitKeyValue(line);
                if (!isNumberedEntry(pair)) return kExpectedEmbedded;
                item_.EmbeddedItemIdentifiers.emplace_back(*pair->value);
                return std::nullopt;
            }
            case State::payloadUUIDs: {
                const auto pair = splitKeyValue(line);
                if (!isNumberedEntry(pair) || !containsUUID(*pair->value)) return kExpectedPayload;
                output_.MDMPayloadUUIDs.emplace_back(*pair->value);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    TaskOutput finish() {
        closeRecord();
        return std::move(output_);
    }

private:
    void closeRecord() {
        if (itemOpen_) record_.Items.push_back(std::move(item_));
        item_ = UserItem{};
        itemOpen_ = false;
        if (recordOpen_) output_.UserRecords.push_back(std::move(record_));
        record_ = UserRecord{};
        recordOpen_ = false;
    }

    State state_ = State::start;
    TaskOutput output_;
    UserRecord record_;
    bool recordOpen_ = false;
    UserItem item_;
    bool itemOpen_ = false;
};

gostd::Result<TaskOutput> parseLines(const auto& nextLine) {
    Parser parser;
    std::string_view line;
    while (nextLine(line)) {
        const std::string_view trimmed = trim(line);
        if (auto problem = parser.line(trimmed)) {
            return gostd::Unexpected(Error("problem reading line [" + std::string(trimmed) + "]: " + *problem));
        }
    }
    return parser.finish();
}

}  // namespace

gostd::Result<URL> parseURL(std::string_view text) {
    const auto failure = [&](const std::string& reason) {
        return gostd::Unexpected(Error("parse " + gostd::Sprintf("%q", std::string(text)) + ": " + reason));
    };
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return failure("net/url: invalid control character in URL");
    }
    URL url;
    std::string_view rest = text;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        auto fragment = unescape(rest.substr(hash + 1));
        if (!fragment) return failure(fragment.error().text());
        url.Fragment = std::move(*fragment);
        rest = rest.substr(0, hash);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return failure("missing protocol scheme");
            url.Scheme = std::string(rest.substr(0, i));
            for (char& letter : url.Scheme)
                letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
            rest.remove_prefix(i + 1);
        }
        break;
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.RawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (!url.Scheme.empty() && !rest.starts_with('/')) {
        // An opaque reference ("mailto:x"): no path.
        return url;
    }
    if (url.Scheme.empty()) {
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos && colon < rest.find('/')) {
            return failure("first path segment in URL cannot contain colon");
        }
    }
    if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
        authority = authority.substr(0, slash);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        auto host = unescape(authority);
        if (!host) return failure(host.error().text());
        url.Host = std::move(*host);
    }
    auto path = unescape(rest);
    if (!path) return failure(path.error().text());
    url.Path = std::move(*path);
    return url;
}

gostd::Result<TaskOutput> ParseOutput(std::istream& input) {
    std::string buffer;
    return parseLines([&](std::string_view& line) {
        if (!std::getline(input, buffer)) return false;
        // A longer line ends the reading; what was read so far stands.
        if (buffer.size() > kMaxLineBytes) return false;
        line = buffer;
        return true;
    });
}

gostd::Result<TaskOutput> ParseOutput(std::string_view text) {
    std::size_t position = 0;
    return parseLines([&](std::string_view& line) {
        if (position >= text.size()) return false;
        const auto end = text.find('\n', position);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop - position > kMaxLineBytes) return false;
        line = text.substr(position, stop - position);
        position = end == std::string_view::npos ? text.size() : end + 1;
        return true;
    });
}

gostd::Result<TaskOutput> Dump(command::Runner& runner) {
    const uid_t uid = ::geteuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int failed = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (failed != 0) return gostd::Unexpected(Error::fromErrno(failed));
    if (found == nullptr) return gostd::Unexpected(Error("user: unknown userid " + std::to_string(uid)));
    if (uid != 0) return TaskOutput{};
    auto output = runner.ExecuteWithTimeout(std::chrono::seconds(60),
                                            platform::foundation::rootedPath("/usr/bin/sfltool"), {"dumpbtm"});
    if (!output) return gostd::Unexpected(output.error());
    return ParseOutput(std::string_view(*output));
}

}  // namespace tarvelon::vlib::btm
