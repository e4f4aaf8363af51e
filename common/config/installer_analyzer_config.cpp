#include "common/config/installer_analyzer_config.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/labels/canonical_text.h"

namespace tarvelon::common {

namespace {

// The platform's case-insensitive comparison: Unicode default case folding of canonically
// equivalent texts ("ÉLEVÉ" equals "élevé" in either normal form). Text that is not valid UTF-8
// equals only the same bytes, so that two different broken names never match each other.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
    if (a.size() > limit || b.size() > limit || !isWellFormedUTF8(a) || !isWellFormedUTF8(b)) return false;
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
    UErrorCode status = U_ZERO_ERROR;
    const auto order = unorm_compare(ua.getBuffer(), ua.length(), ub.getBuffer(), ub.length(),
                                     U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) && order == 0;
}

InstallerAnalyzerConfig makeDefaultConfig() {
    InstallerAnalyzerConfig config;
    config.indicators = {
        {"gatekeeper", 10},
        {"unidentified developer", 10},
        {"drag into terminal", 10},
        {"cracked", 9},
        {"tnt", 9},
        {"right click", 7},
        {"right-click", 7},
        {"click open", 7},
        {"choose open", 7},
        {"press open", 7},
        {"click \"open\"", 7},
        {"open anyway", 7},
        {"open", 3},
        {"click", 3},
        {"privacy", 3},
        {"security", 3},
        {"right", 2},
        {"friendly", 2},
    };
    config.suspiciousExtensions = {"msi", "command", "osascript", "scpt"};
    config.fuzzyMatchThreshold = 0.7;
    config.severityThresholds = {{"critical", 600}, {"high", 350}, {"medium", 150}, {"low", 50}};
    config.matchingTypeConfig = {
        {"ocr", {8, 5}},
        {"filename", {5, 8}},
        {"fuzzyMatch", {2, 15}},
        {"fileExtension", {2, 15}},
    };
    return config;
}

// The built-in level a severity name stands for, compared ignoring case.
std::optional<InstallerAnalyzerConfig::Severity> builtInLevel(std::string_view name) {
    for (const auto level : InstallerAnalyzerConfig::allSeverities) {
        if (equalsIgnoringCase(name, InstallerAnalyzerConfig::text(level))) return level;
    }
    return std::nullopt;
}

}  // namespace

std::string_view InstallerAnalyzerConfig::text(MatchingTypes type) {
    switch (type) {
        case MatchingTypes::fileExtension:
            return "fileExtension";
        case MatchingTypes::filename:
            return "filename";
        case MatchingTypes::fuzzyMatch:
            return "fuzzyMatch";
        case MatchingTypes::ocr:
            return "ocr";
    }
    return {};
}

std::string_view InstallerAnalyzerConfig::text(Severity severity) {
    switch (severity) {
        case Severity::critical:
            return "critical";
        case Severity::high:
            return "high";
        case Severity::medium:
            return "medium";
        case Severity::low:
            return "low";
        case Severity::none:
            return "none";
    }
    return {};
}

const InstallerAnalyzerConfig& InstallerAnalyzerConfig::defaultConfig() {
    static const InstallerAnalyzerConfig config = makeDefaultConfig();
    return config;
}

// Ties are settled by the maps' order, the byte order of the names, so that the same settings
// always give the same answer: among thresholds of equal value the name that sorts last wins
// (the stable sort keeps byte order and the walk starts from the end).
std::string InstallerAnalyzerConfig::severityName(std::int64_t score) const {
    std::vector<std::pair<std::string, std::int64_t>> entries(severityThresholds.begin(), severityThresholds.end());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->second <= score) return it->first;
    }
    return std::string(text(Severity::none));
}

std::string InstallerAnalyzerConfig::severity(std::int64_t score) const {
    std::string name = severityName(score);
    if (const auto level = builtInLevel(name)) {
        std::string display(text(*level));
        display.front() = static_cast<char>(display.front() - 'a' + 'A');
        return display;
    }
    return name;
}

std::string InstallerAnalyzerConfig::recommendedAction(std::int64_t score) const {
    const std::string name = severityName(score);
    const auto level = builtInLevel(name);
    if (!level) return "Custom severity: " + name;
    switch (*level) {
        case Severity::critical:
            return "Isolate Host";
        case Severity::high:
            return "Report to SOC";
        case Severity::medium:
            return "Recommend swift review";
        case Severity::low:
            return "Add to queue";
        case Severity::none:
            return "No action required";
    }
    return "No action required";
}

// Keys that differ only in case ("HIGH" and "high") are settled by byte order: the first one wins,
// so upper-case spellings win over lower-case ones. `matchSettings` settles them the same way.
std::optional<std::int64_t> InstallerAnalyzerConfig::severityThreshold(std::string_view name) const {
    for (const auto& [key, value] : severityThresholds) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<InstallerAnalyzerConfig::MatchSettings> InstallerAnalyzerConfig::matchSettings(MatchingTypes type) const {
    for (const auto& [key, value] : matchingTypeConfig) {
        if (equalsIgnoringCase(key, text(type))) return value;
    }
    return std::nullopt;
}

}  // namespace tarvelon::common
