#pragma once

// Whether the agent service has registered this computer with the portal, as the daemon tells the
// setup wizard: the agent service stores a non-zero agent id in AgentConfig.plist once it has. The
// checker classifies that file; it never fails and logs nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/coding.h"
#include "platform/foundation/date.h"

namespace tarvelon::app {

enum class AgentConfigCheckError { invalid, fileNotFound, invalidFile, invalidPlist, keyNotFound };

// What a registered agent's file holds.
struct AgentConfigData {
    std::int64_t agentID = 0;
    // None when "ExternalApps" is missing or not a list of texts.
    std::optional<std::vector<std::string>> externalApps;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("agentID", &AgentConfigData::agentID),
                          field("externalApps", &AgentConfigData::externalApps)};
    }
    friend bool operator==(const AgentConfigData&, const AgentConfigData&) = default;
};

// Registered (`success`), a failure, or still registering (`initializing`: a brand-new file that
// holds agent id 0).
class AgentConfigCheckResult {
public:
    enum class Case { success, failure, initializing };

    static AgentConfigCheckResult success(AgentConfigData data) { return AgentConfigCheckResult(std::move(data)); }
    static AgentConfigCheckResult failure(AgentConfigCheckError error) { return AgentConfigCheckResult(error); }
    static AgentConfigCheckResult initializing() { return AgentConfigCheckResult(Initializing{}); }

    Case kind() const { return static_cast<Case>(value_.index()); }
    // The data of a `success`, else null.
    const AgentConfigData* data() const { return std::get_if<AgentConfigData>(&value_); }
    // The error of a `failure`, else none.
    std::optional<AgentConfigCheckError> error() const;

    friend bool operator==(const AgentConfigCheckResult&, const AgentConfigCheckResult&) = default;

private:
    struct Initializing {
        friend bool operator==(Initializing, Initializing) = default;
    };
    template <class T>
    explicit AgentConfigCheckResult(T value) : value_(std::move(value)) {}

    std::variant<AgentConfigData, AgentConfigCheckError, Initializing> value_;
};

class AgentConfigChecker {
public:
    // What the checker reads of a file's attributes; each date is none when the file system has none.
    struct FileAttributes {
        std::optional<platform::foundation::Date> modificationDate;
        std::optional<platform::foundation::Date> creationDate;
    };
    // None when the attributes cannot be read (no file, no permission).
    using AttributesReader = std::function<std::optional<FileAttributes>(const std::string& path)>;

    // A file created this recently (strictly less) with agent id 0 is still being registered.
    static constexpr double kFreshnessSeconds = 120;

    // On the system clock and the file system's attributes.
    AgentConfigChecker();
    AgentConfigChecker(platform::foundation::Clock clock, AttributesReader attributes);

    // The current classification. A `success` is reused while the file keeps its modification
    // date; anything else reads the file again. Calls on one checker must not overlap.
    AgentConfigCheckResult check();

    // Reads and classifies the file.
    AgentConfigCheckResult readAgentConfig() const;
    // Whether the file's creation date lies less than 120 s in the past (one in the future counts);
    // false when the file or its creation date cannot be read.
    bool isRecentlyCreated() const;

    const std::optional<AgentConfigCheckResult>& lastResult() const { return lastResult_; }
    const std::optional<platform::foundation::Date>& lastModificationTime() const { return lastModificationTime_; }

    // "<root>/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist", under the root
    // folder of the moment.
    static std::string configPath();
    // The file's attributes through statx (symbolic links followed, as reading the content does).
    static std::optional<FileAttributes> fileAttributes(const std::string& path);

private:
    platform::foundation::Clock clock_;
    AttributesReader attributes_;
    std::optional<AgentConfigCheckResult> lastResult_;
    std::optional<platform::foundation::Date> lastModificationTime_;
};

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

// One-key forms: {"fileNotFound": {}}, {"success": {"_0": {"agentID": 42}}}, {"initializing": {}}.
template <>
struct Codable<app::AgentConfigCheckError> {
    static app::AgentConfigCheckError decode(const Decoder& decoder);
    static Value encode(app::AgentConfigCheckError error);
};

template <>
struct Codable<app::AgentConfigCheckResult> {
    static app::AgentConfigCheckResult decode(const Decoder& decoder);
    static Value encode(const app::AgentConfigCheckResult& result);
};

}  // namespace tarvelon::platform::foundation
