#pragma once

// Scores a freshly mounted disk image for the signs of a fake installer: suspicious extensions,
// indicator terms and near misses in file names, and the same in the text of its background
// picture. Only reads files; the caller decides what to do with the severity.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/config/installer_analyzer_config.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"
#include "platform/vision/text_recognizer.h"

namespace tarvelon::sysext {

struct DetectionResult {
    std::vector<std::string> matches;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("matches", &DetectionResult::matches)};
    }
    friend bool operator==(const DetectionResult&, const DetectionResult&) = default;
};

struct AnalysisResults {
    DetectionResult ocrAnalysis;
    DetectionResult filenameAnalysis;
    DetectionResult extensionAnalysis;
    std::int64_t confidenceScore = 0;
    std::string severity;
    std::string severityDetails;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("ocr_analysis", &AnalysisResults::ocrAnalysis),
                          field("filename_analysis", &AnalysisResults::filenameAnalysis),
                          field("extension_analysis", &AnalysisResults::extensionAnalysis),
                          field("confidence_score", &AnalysisResults::confidenceScore),
                          field("severity", &AnalysisResults::severity),
                          field("severity_details", &AnalysisResults::severityDetails)};
    }
    friend bool operator==(const AnalysisResults&, const AnalysisResults&) = default;
};

class InstallerAnalyzer {
public:
    using Config = common::InstallerAnalyzerConfig;
    using MatchingTypes = Config::MatchingTypes;

    struct ScanOutput {
        DetectionResult detectionResult;
        std::int64_t confidenceEarned = 0;
    };
    struct MatchedIndicator {
        std::string term;
        std::int64_t weight = 0;
        friend bool operator==(const MatchedIndicator&, const MatchedIndicator&) = default;
    };

    // Logs on "ocr-analysis" under the main bundle's identifier.
    InstallerAnalyzer(std::string mountPath, Config config,
                      std::shared_ptr<const platform::vision::TextRecognizer> recognizer);

    // Never fails. Points saturate at the 64-bit limits, so no configuration can wrap a score.
    AnalysisResults analyze() const;

    // The volume's top-level entries (hidden ones included, nothing followed), in name order;
    // directories as directory URLs. Empty when the volume cannot be listed.
    std::vector<platform::foundation::URL> volumeContents() const;
    ScanOutput scanFileExtensions(const std::vector<platform::foundation::URL>& entries) const;
    ScanOutput scanFileNames(const std::vector<platform::foundation::URL>& entries) const;
    ScanOutput scanBackgroundImages(const std::vector<platform::foundation::URL>& entries) const;

    std::optional<platform::foundation::URL> findBackgroundEntry(
        const std::vector<platform::foundation::URL>& entries) const;
    std::vector<platform::foundation::URL> backgroundImages(const platform::foundation::URL& entry) const;
    ScanOutput performOCR(const platform::foundation::URL& picture) const;

    // Longest terms first; a keyword that a matched compound phrase covers is not recorded.
    std::vector<MatchedIndicator> matchIndicators(const std::set<std::string>& texts) const;
    // Names whose key (last path component without extension, lower-cased) is similar to an
    // indicator term, but not equal to it.
    std::vector<std::string> fuzzyMatches(const std::vector<std::string>& names,
                                          const std::set<std::string>& excluding) const;
    // Over grapheme clusters, compared for canonical equivalence.
    static std::size_t levenshteinDistance(std::string_view a, std::string_view b);
    std::int64_t confidence(MatchingTypes type, std::int64_t matches, std::int64_t weight) const;

    const std::string& mountPath() const { return mountPath_; }

private:
    ScanOutput scoreRecognisedTexts(const std::vector<std::string>& texts) const;

    platform::oslog::Logger logger_;
    std::string mountPath_;
    Config config_;
    std::shared_ptr<const platform::vision::TextRecognizer> recognizer_;
};

// Text helpers of the analysis: lengths in grapheme clusters, Unicode lower-casing (root locale).
std::size_t characterCount(std::string_view text);
std::string lowercased(std::string_view text);
// The last path component without its extension ("archive.tar.gz" gives "archive.tar").
std::string nameWithoutExtension(std::string_view path);

}  // namespace tarvelon::sysext
