#include "velmora/sync_records.h"

#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"

namespace tarvelon::velmora {

namespace fnd = platform::foundation;

SyncRequest::SyncRequest(std::string agentVersion, const std::optional<common::EDRConfig>& config,
                         std::vector<Upload> uploads)
    : agentVersion(std::move(agentVersion)), uploads(std::move(uploads)) {
    if (!config) return;
    currentConfigVersion = config->configVersion;
    legacyLabelConfigHashString = config->defaultRulesetHash();
    labelConfigHashesByName = config->labelHashesByRuleset;
}

std::vector<fnd::URL> SyncResponse::presignedURLs() const {
    std::vector<fnd::URL> out;
    if (!presignedURLStrings) return out;
    for (const auto& text : *presignedURLStrings) {
        if (auto url = fnd::URL::parse(text)) out.push_back(std::move(*url));
    }
    return out;
}

SyncResponseError::SyncResponseError(std::string rawConfig)
    : UndescribedError(SyncResponse::Errors::unableToReadConfig, "unableToReadConfig", SyncResponse::errorsTypeName),
      rawConfig_(std::move(rawConfig)) {}

}  // namespace tarvelon::velmora

namespace tarvelon::platform::foundation {

namespace {

const oslog::Logger& syncResponseLogger() {
    static const oslog::Logger instance("sync-response");
    return instance;
}

using velmora::OverrideConfig;
using Settings = common::EDRConfig::Settings;

// The string form: "{}" for the defaults, else JSON text of an object whose "Config" is an object
// or an array (which then decodes as the settings, or fails with that decoding's error).
OverrideConfig overrideFromString(const std::string& text) {
    if (text == "{}") return OverrideConfig{Settings{}};
    Value tree;
    try {
        tree = parseJSON(text);
    } catch (const DecodingError&) {
        throw velmora::SyncResponseError(text);
    }
    if (!tree.isObject() || tree.asObject().empty()) throw velmora::SyncResponseError(text);
    const Value* config = tree.find("Config");
    if (config == nullptr || !(config->isObject() || config->isArray())) throw velmora::SyncResponseError(text);
    return OverrideConfig{decodeValue<Settings>(*config)};
}

}  // namespace

OverrideConfig Codable<OverrideConfig>::decode(const Decoder& decoder) {
    syncResponseLogger().debug("Parsing config as JSON object");
    std::optional<OverrideConfig> parsed;
    try {
        // Current keys only: the legacy settings form is not read from the portal.
        const Decoder plain(decoder.value(), nullptr, decoder.codingPath());
        parsed = OverrideConfig{plain.keyed().decodeIfPresent<Settings>("Config")};
    } catch (const DecodingError&) {
        syncResponseLogger().debug("Parsing config as string");
        parsed = overrideFromString(decoder.decode<std::string>());
    }
    syncResponseLogger().debug("Successfully parsed config!");
    return std::move(*parsed);
}

Value Codable<OverrideConfig>::encode(const OverrideConfig& value) {
    KeyedEncoder encoder;
    encoder.encodeIfPresent("Config", value.settings);
    return std::move(encoder).finish();
}

velmora::SyncResponse Codable<velmora::SyncResponse>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    velmora::SyncResponse out;
    // In the portal's member order, so that the first failing member is the one reported.
    out.time = keyed.decode<std::int64_t>("time");
    out.additionalFields = keyed.decodeIfPresent<velmora::AdditionalFields>("additional_fields");
    out.presignedURLStrings = keyed.decodeIfPresent<std::vector<std::string>>("presigned_urls");
    out.labelURLString = keyed.decodeIfPresent<std::string>("label_url");
    out.labelConfigHash = keyed.decodeIfPresent<std::string>("label_hash");
    out.multiLabelConfigs = keyed.decodeIfPresent<std::map<std::string, velmora::LabelRuleset>>("label_configs");
    out.labelEncryptionKey = keyed.decodeIfPresent<std::string>("label_key");
    out.overrideConfig = keyed.decodeIfPresent<OverrideConfig>("override_config");
    out.overrideVersion = keyed.decodeIfPresent<std::string>("override_version");
    out.uploadContext = keyed.decodeIfPresent<std::string>("upload_context");
    return out;
}

Value Codable<velmora::SyncResponse>::encode(const velmora::SyncResponse& value) {
    KeyedEncoder encoder;
    encoder.encode("time", value.time);
    encoder.encodeIfPresent("additional_fields", value.additionalFields);
    encoder.encodeIfPresent("presigned_urls", value.presignedURLStrings);
    encoder.encodeIfPresent("label_key", value.labelEncryptionKey);
    encoder.encodeIfPresent("label_url", value.labelURLString);
    encoder.encodeIfPresent("label_hash", value.labelConfigHash);
    encoder.encodeIfPresent("label_configs", value.multiLabelConfigs);
    encoder.encodeIfPresent("override_config", value.overrideConfig);
    encoder.encodeIfPresent("override_version", value.overrideVersion);
    encoder.encodeIfPresent("upload_context", value.uploadContext);
    return std::move(encoder).finish();
}

}  // namespace tarvelon::platform::foundation
