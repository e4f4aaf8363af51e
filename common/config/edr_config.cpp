#include "common/config/edr_config.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

namespace {

using Settings = EDRConfig::Settings;

// The current keys, in the order they are written. Each keeps its default when absent.
constexpr auto currentFields() {
    using fnd::defaulted;
    return std::tuple{
        defaulted("BeaconInterval", &Settings::beaconInterval),
        defaulted("UploadChunkSize", &Settings::uploadChunkSize),
        defaulted("EnableProcessData", &Settings::enableProcessData),
        defaulted("EnableTamperProtection", &Settings::enableTamperProtection),
        defaulted("EnableFileCreateEvents", &Settings::enableFileCreateEvents),
        defaulted("EnableEventLogs", &Settings::enableEventLogs),
        defaulted("siem_minimum_log_level", &Settings::siemMinimumLogLevel),
        defaulted("siem_upload_interval", &Settings::siemUploadInterval),
        defaulted("siem_base_retry_interval", &Settings::siemBaseRetryInterval),
        defaulted("siem_monitored_subsystems", &Settings::siemMonitoredSubsystems),
        defaulted("siem_min_bytes_written", &Settings::siemMinimumBytesForPreUploadFlush),
        defaulted("siem_max_chunk_size", &Settings::siemUncompressedMaximumChunkSize),
        defaulted("siem_polling_interval", &Settings::siemPollingInterval),
        defaulted("siem_force_upload_interval", &Settings::siemForceUploadInterval),
        defaulted("InstallerAnalyzerConfig", &Settings::installerAnalyzerConfig),
    };
}

// The older form: the field names as keys, every plain value required.
constexpr auto legacyFields() {
    using fnd::field;
    return std::tuple{
        field("beaconInterval", &Settings::beaconInterval),
        field("uploadChunkSize", &Settings::uploadChunkSize),
        field("enableProcessData", &Settings::enableProcessData),
        field("enableTamperProtection", &Settings::enableTamperProtection),
        field("enableFileCreateEvents", &Settings::enableFileCreateEvents),
        field("enableEventLogs", &Settings::enableEventLogs),
        field("siemMinimumLogLevel", &Settings::siemMinimumLogLevel),
        field("siemUploadInterval", &Settings::siemUploadInterval),
        field("siemBaseRetryInterval", &Settings::siemBaseRetryInterval),
        field("siemMonitoredSubsystems", &Settings::siemMonitoredSubsystems),
        field("siemMinimumBytesForPreUploadFlush", &Settings::siemMinimumBytesForPreUploadFlush),
        field("siemUncompressedMaximumChunkSize", &Settings::siemUncompressedMaximumChunkSize),
        field("siemPollingInterval", &Settings::siemPollingInterval),
        field("siemForceUploadInterval", &Settings::siemForceUploadInterval),
        field("installerAnalyzerConfig", &Settings::installerAnalyzerConfig),
    };
}

// The configuration is saved as a property list, and libplist writes every integer as a signed
// 64-bit one: a setting above INT64_MAX would be saved and read back negative, and the extension
// would then start without a configuration. Such a value is refused where the configuration is
// decoded, before anything is saved.
template <class Member>
void checkStorableField(const fnd::KeyedDecoder& keyed, const Settings& settings,
                        const fnd::FieldSpec<Settings, Member>& spec) {
    if constexpr (std::is_same_v<Member, std::uint64_t>) {
        const std::uint64_t value = settings.*spec.member;
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            keyed.nested(spec.key).fail(
                fnd::DecodingError::Kind::dataCorrupted,
                "Parsed number <" + std::to_string(value) +
                    "> does not fit in Int64, the largest integer a saved configuration holds.");
        }
    }
}

template <class Fields>
void checkStorable(const fnd::Decoder& decoder, const Settings& settings, const Fields& fields) {
    const fnd::KeyedDecoder keyed = decoder.keyed();
    std::apply([&](const auto&... spec) { (checkStorableField(keyed, settings, spec), ...); }, fields);
}

bool allowsLegacyFormat(const fnd::Decoder& decoder) {
    const fnd::Value* option = decoder.option(Settings::allowLegacyFormatOption);
    return option != nullptr && option->kind() == fnd::Value::Kind::boolean && option->asBool();
}

bool sameRules(const std::optional<LabelRuleStore>& a, const std::optional<LabelRuleStore>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->processRules == b->processRules && a->createFileRules == b->createFileRules);
}

fnd::URL labelsDirectory() { return agentDirectory().appendingPathComponent("labels", true); }

}  // namespace

bool isPlainRulesetName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

EDRConfig::EDRConfig(std::optional<Settings> settings, std::string configVersion,
                     std::map<std::string, std::string> labelHashesByRuleset)
    : settings(settings ? std::move(*settings) : Settings{}),
      configVersion(std::move(configVersion)),
      usesLocalSettings(false),
      labelHashesByRuleset(std::move(labelHashesByRuleset)) {}

bool operator==(const EDRConfig& a, const EDRConfig& b) {
    return a.settings == b.settings && a.configVersion == b.configVersion &&
           a.usesLocalSettings == b.usesLocalSettings && a.labelHashesByRuleset == b.labelHashesByRuleset &&
           sameRules(a.localLabelRules, b.localLabelRules) &&
           sameRules(a.legacyInlineLabelRules, b.legacyInlineLabelRules);
}

fnd::URL EDRConfig::savedConfigURL() { return agentDirectory().appendingPathComponent("EDRConfig.plist"); }

bool EDRConfig::savedConfigExists() { return fnd::fileExists(savedConfigURL().path()); }

EDRConfig EDRConfig::load(const fnd::URL& url) {
    const std::string bytes = fnd::readFile(url.path());
    const fnd::DecodingOptions options{{std::string(Settings::allowLegacyFormatOption), fnd::Value(true)}};
    if (url.pathExtension() == "json") return fnd::decodeJSON<EDRConfig>(bytes, &options);
    return fnd::decodePropertyList<EDRConfig>(bytes, &options);
}

std::optional<EDRConfig> EDRConfig::loadSaved() {
    if (!savedConfigExists()) return std::nullopt;
    return load(savedConfigURL());
}

void EDRConfig::save() const {
    fnd::writeFileAtomically(savedConfigURL().path(), fnd::encodePropertyList(*this, fnd::PropertyListFormat::binary));
}

void EDRConfig::removeSavedConfig() {
    if (!savedConfigExists()) return;
    try {
        fnd::removeItem(savedConfigURL().path());
    } catch (const fnd::FileError& error) {
        // Gone in the meantime: what the caller asked for.
        if (error.errorNumber() != ENOENT) throw;
    }
}

std::optional<std::string> EDRConfig::defaultRulesetHash() const {
    const auto it = labelHashesByRuleset.find(std::string(defaultRulesetName));
    if (it == labelHashesByRuleset.end()) return std::nullopt;
    return it->second;
}

std::optional<fnd::URL> EDRConfig::rulesetArchiveURL(std::string_view name) {
    if (!isPlainRulesetName(name)) return std::nullopt;
    return labelsDirectory().appendingPathComponent(std::string(name) + ".zip");
}

bool EDRConfig::rulesetArchiveExists(std::string_view name) {
    const auto url = rulesetArchiveURL(name);
    return url && fnd::fileExists(url->path());
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

common::EDRConfig::Settings Codable<common::EDRConfig::Settings>::decode(const Decoder& decoder) {
    using Settings = common::EDRConfig::Settings;
    if (common::allowsLegacyFormat(decoder)) {
        std::optional<Settings> legacy;
        try {
            legacy = decodeFields<Settings>(decoder, common::legacyFields());
        } catch (const DecodingError&) {
            // Not a complete legacy object: read it in the current form.
        }
        if (legacy) {
            common::checkStorable(decoder, *legacy, common::legacyFields());
            return *legacy;
        }
    }
    Settings settings = decodeFields<Settings>(decoder, common::currentFields());
    common::checkStorable(decoder, settings, common::currentFields());
    return settings;
}

Value Codable<common::EDRConfig::Settings>::encode(const common::EDRConfig::Settings& settings) {
    return encodeFields(settings, common::currentFields());
}

}  // namespace tarvelon::platform::foundation
