#include "platform/foundation/system_version.h"

#include <charconv>
#include <exception>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::foundation {

Value readSystemVersion(std::string_view root) {
    return parsePropertyList(readFile(std::string(root) + std::string(kSystemVersionFile)));
}

std::string systemVersionText(const Value& record, std::string_view key) {
    const Value* value = record.isObject() ? record.find(key) : nullptr;
    return value != nullptr && value->kind() == Value::Kind::string ? value->asString() : std::string();
}

std::optional<std::int64_t> majorVersionNumber(std::string_view productVersion) {
    if (productVersion.empty() || productVersion.front() < '0' || productVersion.front() > '9') return std::nullopt;
    std::int64_t major = 0;
    const char* end = productVersion.data() + productVersion.size();
    const auto [next, error] = std::from_chars(productVersion.data(), end, major);
    if (error != std::errc()) return std::nullopt;
    if (next != end && *next != '.') return std::nullopt;
    return major;
}

std::int64_t operatingSystemMajorVersion(std::string* failure) {
    std::string reason;
    try {
        const Value record = parsePropertyList(readFile(rootedPath(kSystemVersionFile)));
        const std::string version = systemVersionText(record, "ProductVersion");
        if (const auto major = majorVersionNumber(version)) return *major;
        reason = "ProductVersion \"" + version + "\" names no version";
    } catch (const std::exception& error) {
        reason = error.what();
    }
    if (failure != nullptr) *failure = std::move(reason);
    return 0;
}

}  // namespace tarvelon::platform::foundation
