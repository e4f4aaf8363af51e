#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/foundation/coding.h"

namespace tarvelon::common {

// The notice shown to the user after a dangerous disk image was ejected. Header and message may
// hold "$NAME", which the notice replaces with the image's name.
struct RemediationUserNotificationSettings {
    std::string header;
    std::optional<std::string> message;
    // Opened by the notice's "more information" button; absent or not a valid URL: no such button.
    std::optional<std::string> moreInformationURLString;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("Header", &RemediationUserNotificationSettings::header),
            field("Message", &RemediationUserNotificationSettings::message),
            field("MoreInformationUrl", &RemediationUserNotificationSettings::moreInformationURLString),
        };
    }

    friend bool operator==(const RemediationUserNotificationSettings&,
                           const RemediationUserNotificationSettings&) = default;
};

// Settings of the analysis of newly mounted installer disk images: what counts as suspicious, how
// much it weighs, and which score makes which severity. The portal may send it inside the
// monitoring settings; until it does, `defaultConfig()` applies. No value is validated beyond its
// type: empty lists, negative weights and a fuzzy threshold outside 0...1 are taken as they are.
struct InstallerAnalyzerConfig {
    struct SuspiciousIndicator {
        std::string term;
        std::int64_t weight = 0;

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("Term", &SuspiciousIndicator::term), field("Weight", &SuspiciousIndicator::weight)};
        }
        friend bool operator==(const SuspiciousIndicator&, const SuspiciousIndicator&) = default;
    };

    // A kind of match's share of the score is matches x weight x multiplier x target count.
    struct MatchSettings {
        std::int64_t multiplier = 0;
        std::int64_t targetCount = 0;

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("Multiplier", &MatchSettings::multiplier),
                              field("TargetCount", &MatchSettings::targetCount)};
        }
        friend bool operator==(const MatchSettings&, const MatchSettings&) = default;
    };

    struct AutoEjectSettings {
        bool enabled = false;
        // The severity whose threshold a score must reach; a name without a threshold never ejects.
        std::string minimumSeverity;
        std::optional<RemediationUserNotificationSettings> userNotificationSettings;

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("Enabled", &AutoEjectSettings::enabled),
                              field("MinimumSeverity", &AutoEjectSettings::minimumSeverity),
                              field("UserNotification", &AutoEjectSettings::userNotificationSettings)};
        }
        friend bool operator==(const AutoEjectSettings&, const AutoEjectSettings&) = default;
    };

    // The kinds of match, by their text (the keys of `matchingTypeConfig`).
    enum class MatchingTypes { fileExtension, filename, fuzzyMatch, ocr };
    static constexpr MatchingTypes allMatchingTypes[] = {MatchingTypes::fileExtension, MatchingTypes::filename,
                                                         MatchingTypes::fuzzyMatch, MatchingTypes::ocr};
    static std::string_view text(MatchingTypes type);

    // The built-in severity levels, highest first.
    enum class Severity { critical, high, medium, low, none };
    static constexpr Severity allSeverities[] = {Severity::critical, Severity::high, Severity::medium, Severity::low,
                                                 Severity::none};
    static std::string_view text(Severity severity);

    std::vector<SuspiciousIndicator> indicators;
    std::vector<std::string> suspiciousExtensions;  // without the dot
    double fuzzyMatchThreshold = 0;
    std::map<std::string, std::int64_t> severityThresholds;
    std::map<std::string, MatchSettings> matchingTypeConfig;
    std::optional<AutoEjectSettings> autoEjectSettings;  // absent: never eject

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("Indicators", &InstallerAnalyzerConfig::indicators),
            field("SuspiciousExtensions", &InstallerAnalyzerConfig::suspiciousExtensions),
            field("FuzzyMatchThreshold", &InstallerAnalyzerConfig::fuzzyMatchThreshold),
            field("SeverityThresholds", &InstallerAnalyzerConfig::severityThresholds),
            field("MatchingTypeConfig", &InstallerAnalyzerConfig::matchingTypeConfig),
            field("AutoEject", &InstallerAnalyzerConfig::autoEjectSettings),
        };
    }

    // Built on first use, never changed.
    static const InstallerAnalyzerConfig& defaultConfig();

    // The name of the highest severity whose threshold the score reaches, or "none".
    std::string severityName(std::int64_t score) const;
    // The display name of that severity: a built-in level's text with a capital first letter
    // ("Critical"), a custom name unchanged.
    std::string severity(std::int64_t score) const;
    // "Isolate Host" ... "No action required", or "Custom severity: " + the name.
    std::string recommendedAction(std::int64_t score) const;
    // The threshold of a severity name compared ignoring case, or none.
    std::optional<std::int64_t> severityThreshold(std::string_view name) const;
    // The settings of a kind of match, its key compared ignoring case, or none.
    std::optional<MatchSettings> matchSettings(MatchingTypes type) const;

    friend bool operator==(const InstallerAnalyzerConfig&, const InstallerAnalyzerConfig&) = default;
};

}  // namespace tarvelon::common
