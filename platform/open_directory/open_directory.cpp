#include "platform/open_directory/open_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarvelon::platform::open_directory {

namespace {

// The uid of a decimal value, none for anything else.
std::optional<uid_t> uidOf(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return static_cast<uid_t>(value);
}

// The user name of a uid from the password database; none when no user has it.
std::optional<std::string> userName(uid_t uid) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    constexpr std::size_t kMaxBuffer = 1 << 20;
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int status = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (status == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != nullptr) return std::string(entry.pw_name != nullptr ? entry.pw_name : "");
        // These mean "no such user" for getpwuid_r.
        if (status == 0 || status == ENOENT || status == ESRCH || status == EBADF || status == EPERM) {
            return std::nullopt;
        }
        throw ODError(std::string("user database: ") + std::strerror(status));
    }
}

}  // namespace

ODNode ODNode::open(const ODSession&, std::string_view name) {
    if (name != "/Local/Default" && name != "/Search") {
        throw ODError("Unable to open Directory node with name " + std::string(name) + ".");
    }
    return ODNode(std::string(name));
}

ODQuery::ODQuery(const ODNode&, std::string_view recordType, std::string_view attribute, std::uint32_t matchType,
                 std::vector<std::string> values, std::vector<std::string>, std::size_t maximumResults)
    : values_(std::move(values)), maximumResults_(maximumResults) {
    if (recordType != kODRecordTypeUsers || attribute != kODAttributeTypeUniqueID || matchType != kODMatchEqualTo) {
        throw ODError("Unsupported query");
    }
}

std::vector<ODRecord> ODQuery::resultsAllowingPartial(bool) const {
    std::vector<ODRecord> records;
    for (const auto& value : values_) {
        if (maximumResults_ != 0 && records.size() >= maximumResults_) break;
        const auto uid = uidOf(value);
        if (!uid) continue;
        if (auto name = userName(*uid)) records.push_back(ODRecord{std::move(name)});
    }
    return records;
}

}  // namespace tarvelon::platform::open_directory
