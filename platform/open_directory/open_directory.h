#pragma once

// The directory-service stand-in: sessions, nodes and queries as the extension uses them to name
// the user of a uid. The local password database (getpwuid_r) stands in for the local node: the
// nodes "/Local/Default" and "/Search" answer queries for user records by unique id; any other node
// fails to open. Every failure throws `ODError` with the system's text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelon::platform::open_directory {

inline constexpr std::string_view kODRecordTypeUsers = "dsRecTypeStandard:Users";
inline constexpr std::string_view kODAttributeTypeUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr std::uint32_t kODMatchEqualTo = 0x2001;

class ODError : public std::runtime_error {
public:
    explicit ODError(const std::string& message) : std::runtime_error(message) {}
};

class ODSession {};

class ODNode {
public:
    // Throws ODError for a node this stand-in does not serve.
    static ODNode open(const ODSession& session, std::string_view name);
    const std::string& name() const { return name_; }

private:
    explicit ODNode(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

struct ODRecord {
    std::optional<std::string> recordName;
};

class ODQuery {
public:
    // Only user records by unique id, matched equal to decimal values, are supported; anything else
    // throws ODError. `maximumResults` 0 means no limit.
    ODQuery(const ODNode& node, std::string_view recordType, std::string_view attribute, std::uint32_t matchType,
            std::vector<std::string> values, std::vector<std::string> returnAttributes, std::size_t maximumResults);

    // Runs the query synchronously; a value that names no user gives no record. Throws ODError when
    // the database cannot be read.
    std::vector<ODRecord> resultsAllowingPartial(bool allowPartial) const;

private:
    std::vector<std::string> values_;
    std::size_t maximumResults_;
};

}  // namespace tarvelon::platform::open_directory
