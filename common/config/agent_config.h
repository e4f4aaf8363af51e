#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/foundation/coding.h"
#include "platform/foundation/typed_error.h"
#include "platform/foundation/url.h"

namespace tarvelon::common {

// The enrolment record as the application, the extension and the uploader see it: a read-only
// view of AgentConfig.plist, which the agent service writes. It holds the API key: never log it.
struct AgentConfig {
    enum class Errors { configDoesNotExist };
    using Error = platform::foundation::TypedError<Errors>;

    std::string accountKey;
    std::string agentVersion;
    std::string apiURLString;
    std::string apiKey;
    std::int64_t agentID = 0;
    std::string organizationKey;
    std::string tags;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("AccountKey", &AgentConfig::accountKey),
            field("AgentVersion", &AgentConfig::agentVersion),
            field("APIUrl", &AgentConfig::apiURLString),
            field("APIKey", &AgentConfig::apiKey),
            field("AgentID", &AgentConfig::agentID),
            field("OrganizationKey", &AgentConfig::organizationKey),
            field("Tags", &AgentConfig::tags),
        };
    }

    static platform::foundation::URL fileURL();
    // True when any file-system object exists at the path, a folder included.
    static bool configExists();
    // Reads and decodes the file. Throws Error(configDoesNotExist) when nothing is at the path,
    // FileError when it cannot be read, DecodingError when it does not decode.
    static AgentConfig read();

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

}  // namespace tarvelon::common
