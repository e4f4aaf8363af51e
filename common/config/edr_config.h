#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/config/installer_analyzer_config.h"
#include "common/labels/label_rule_store.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"

namespace tarvelon::common {

// The monitoring configuration the portal issues for this computer. The uploader builds it from
// the portal's reply, the daemon applies it and keeps the latest copy in EDRConfig.plist, and the
// extension reads that file once at start and otherwise receives it over XPC.
struct EDRConfig {
    // The tunable values of monitoring, uploads, the SIEM feed and installer analysis. Every key
    // falls back to its default; a present key must hold a value of its type. Intervals are in
    // seconds, sizes in bytes. Values above INT64_MAX are refused when decoding (dataCorrupted):
    // the saved property list could not hold them.
    //
    // Written only in the current key form. The older camelCase form is read only when the
    // decoding carries `allowLegacyFormatOption` set to true (configuration files): then the legacy
    // form is tried first, with all its fourteen keys required, and the current form is read when
    // that fails.
    struct Settings {
        static constexpr std::string_view allowLegacyFormatOption = "EDRConfig.Settings.allowLegacyFormat";

        std::uint64_t beaconInterval = 60;  // 0 stops the events beacon
        std::uint64_t uploadChunkSize = 1000;
        bool enableProcessData = true;
        bool enableTamperProtection = false;
        bool enableFileCreateEvents = false;
        bool enableEventLogs = false;
        std::uint64_t siemUploadInterval = 300;
        std::uint64_t siemBaseRetryInterval = 5;
        std::uint64_t siemMinimumBytesForPreUploadFlush = 1048576;
        std::uint64_t siemForceUploadInterval = 0;
        std::string siemMinimumLogLevel = "default";
        std::vector<std::string> siemMonitoredSubsystems;
        std::uint64_t siemPollingInterval = 60;
        std::uint64_t siemUncompressedMaximumChunkSize = 1048576;
        // Absent: the extension uses InstallerAnalyzerConfig::defaultConfig().
        std::optional<InstallerAnalyzerConfig> installerAnalyzerConfig;

        friend bool operator==(const Settings&, const Settings&) = default;
    };

    Settings settings;
    std::string configVersion;  // opaque here
    bool usesLocalSettings = false;
    // Rule-set name to the hash of its archive, <name>.zip in the "labels" folder. Names come from
    // the portal: build paths from them only through `rulesetArchiveURL`.
    std::map<std::string, std::string> labelHashesByRuleset;
    // Label rules carried inside the configuration, and those carried inline the older way.
    std::optional<LabelRuleStore> localLabelRules;
    std::optional<LabelRuleStore> legacyInlineLabelRules;

    EDRConfig() = default;
    // A configuration as the portal's sync reply gives it: default settings when none came, no
    // local settings and no local or inline label rules.
    EDRConfig(std::optional<Settings> settings, std::string configVersion,
              std::map<std::string, std::string> labelHashesByRuleset);

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("Config", &EDRConfig::settings),
            field("configVersion", &EDRConfig::configVersion),
            field("usesLocalSettings", &EDRConfig::usesLocalSettings),
            field("labelHashesByRuleset", &EDRConfig::labelHashesByRuleset),
            field("localLabelRules", &EDRConfig::localLabelRules),
            field("labelRules", &EDRConfig::legacyInlineLabelRules),
        };
    }

    // EDRConfig.plist in the agent folder.
    static platform::foundation::URL savedConfigURL();
    // True when any file-system object exists at the saved path. Never fails.
    static bool savedConfigExists();
    // Reads a configuration file, accepting the legacy settings form: a path extension of exactly
    // "json" reads JSON, anything else a property list. Throws FileError or DecodingError.
    static EDRConfig load(const platform::foundation::URL& url);
    // The saved configuration, or none when there is no file. Throws as `load`.
    static std::optional<EDRConfig> loadSaved();
    // Replaces the saved configuration with this one, as a binary property list. The extension
    // may read the file at any time, so it is replaced atomically. Throws FileError, or
    // EncodingError for what a property list cannot hold (a text or key with a NUL character),
    // before the file is touched.
    void save() const;
    // Deletes the saved configuration; no file is no failure. Throws FileError.
    static void removeSavedConfig();

    // The hash of the rule set "default_rules", or none.
    std::optional<std::string> defaultRulesetHash() const;
    static constexpr std::string_view defaultRulesetName = "default_rules";

    // <agent folder>/labels/<name>.zip, or none when the name is not a plain name.
    static std::optional<platform::foundation::URL> rulesetArchiveURL(std::string_view name);
    // True when the archive of the rule set exists; false for names that are not plain. Never fails.
    static bool rulesetArchiveExists(std::string_view name);

    // Label rule stores have no equality of their own; two configurations are equal when their
    // stores hold equal rules in the same order.
    friend bool operator==(const EDRConfig& a, const EDRConfig& b);
};

// Rule-set names come from the portal and become file names. A plain name is non-empty, not "."
// or "..", and holds no "/" and no NUL; any other name is a rule set that cannot be loaded.
bool isPlainRulesetName(std::string_view name);

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {
template <>
struct Codable<common::EDRConfig::Settings> {
    static common::EDRConfig::Settings decode(const Decoder& decoder);
    static Value encode(const common::EDRConfig::Settings& settings);
};
}  // namespace tarvelon::platform::foundation
