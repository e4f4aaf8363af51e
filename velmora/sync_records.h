#pragma once

// The portal sync's JSON documents: the request the uploader sends (`SyncRequest`) and the reply
// it reads (`SyncResponse`). Keys are the portal's, written exactly.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/config/edr_config.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/typed_error.h"
#include "platform/foundation/url.h"

namespace tarvelon::velmora {

// One payload file announced for upload.
struct Upload {
    std::int64_t eventCount = 0;
    std::int64_t size = 0;
    std::string signature;  // base64 MD5 of the file
    bool compressed = false;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("events", &Upload::eventCount), field("size", &Upload::size),
                          field("signature", &Upload::signature), field("compressed", &Upload::compressed)};
    }
    friend bool operator==(const Upload&, const Upload&) = default;
};

struct SyncRequest {
    std::string agentVersion;
    std::optional<std::string> currentConfigVersion;
    std::vector<Upload> uploads;
    std::optional<std::string> legacyLabelConfigHashString;
    std::map<std::string, std::string> labelConfigHashesByName;

    SyncRequest() = default;
    // With a configuration: its version, its "default_rules" hash and all its rule-set hashes.
    SyncRequest(std::string agentVersion, const std::optional<common::EDRConfig>& config, std::vector<Upload> uploads);

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("agent_version", &SyncRequest::agentVersion),
                          field("config", &SyncRequest::currentConfigVersion), field("uploads", &SyncRequest::uploads),
                          field("label_config", &SyncRequest::legacyLabelConfigHashString),
                          field("label_configs", &SyncRequest::labelConfigHashesByName)};
    }
};

struct LabelRuleset {
    std::optional<std::string> labelConfigHash;
    std::optional<std::string> labelURLString;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("label_hash", &LabelRuleset::labelConfigHash),
                          field("label_url", &LabelRuleset::labelURLString)};
    }
    friend bool operator==(const LabelRuleset&, const LabelRuleset&) = default;
};

struct AdditionalFields {
    std::optional<std::int64_t> accountID;
    std::optional<std::int64_t> organizationID;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("account_id", &AdditionalFields::accountID),
                          field("org_id", &AdditionalFields::organizationID)};
    }
    friend bool operator==(const AdditionalFields&, const AdditionalFields&) = default;
};

// The monitoring settings the portal hands out: a JSON object with "Config", or the same as JSON
// text inside a string ("{}" standing for the defaults).
struct OverrideConfig {
    std::optional<common::EDRConfig::Settings> settings;
    friend bool operator==(const OverrideConfig&, const OverrideConfig&) = default;
};

struct SyncResponse {
    enum class Errors { unableToReadConfig, unableToFetchLabelConfig, unableToExtractLabelRules };
    // The error type's name in the platform's generic error text.
    static constexpr std::string_view errorsTypeName = "Velmora.SyncResponse.Errors";

    std::int64_t time = 0;
    std::optional<AdditionalFields> additionalFields;
    std::optional<std::vector<std::string>> presignedURLStrings;
    std::optional<std::string> labelEncryptionKey;
    std::optional<std::string> labelURLString;
    std::optional<std::string> labelConfigHash;
    std::optional<std::map<std::string, LabelRuleset>> multiLabelConfigs;
    std::optional<OverrideConfig> overrideConfig;
    std::optional<std::string> overrideVersion;
    std::optional<std::string> uploadContext;

    // The presigned URLs that parse, in order; unparsable ones are left out.
    std::vector<platform::foundation::URL> presignedURLs() const;
};

// `unableToReadConfig` with the string that did not read as a configuration.
class SyncResponseError : public platform::foundation::UndescribedError<SyncResponse::Errors> {
public:
    explicit SyncResponseError(std::string rawConfig);
    const std::string& rawConfig() const { return rawConfig_; }

private:
    std::string rawConfig_;
};

}  // namespace tarvelon::velmora

namespace tarvelon::platform::foundation {
template <>
struct Codable<velmora::OverrideConfig> {
    static velmora::OverrideConfig decode(const Decoder& decoder);
    static Value encode(const velmora::OverrideConfig& value);
};
template <>
struct Codable<velmora::SyncResponse> {
    static velmora::SyncResponse decode(const Decoder& decoder);
    static Value encode(const velmora::SyncResponse& value);
};
}  // namespace tarvelon::platform::foundation
