#include "sysext/mounts/installer_analyzer.h"

#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>

#include "common/labels/canonical_text.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"

namespace tarvelon::sysext {

namespace {

namespace fnd = platform::foundation;
namespace vision = platform::vision;

constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "tiff", "tif",
                                                 "gif", "bmp", "webp", "heic", "heif"};

bool isImageExtension(std::string_view extension) {
    return std::find(std::begin(kImageExtensions), std::end(kImageExtensions), extension) != std::end(kImageExtensions);
}

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The grapheme clusters of a text, each in its canonical (NFC) form so that equal characters
// compare equal whichever way they were composed.
std::vector<std::string> characters(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // Making a break iterator is costly; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    std::vector<std::string> out;
    if (!breaks) {
        for (const char ch : text) out.emplace_back(1, ch);
        return out;
    }
    breaks->setText(unicode);
    for (std::int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        out.push_back(common::canonicalForm(cluster));
    }
    // The iterator keeps a reference to its text: leave it on one that outlives this call.
    static const icu::UnicodeString kNoText;
    breaks->setText(kNoText);
    return out;
}

// Entries of a folder as URLs, links and everything else taken as they are (never followed).
std::vector<fnd::URL> listFolder(const std::string& path) {
    std::vector<fnd::URL> entries;
    for (const auto& name : fnd::listDirectory(path)) {
        const std::string child = path == "/" ? "/" + name : path + "/" + name;
        struct stat status {};
        const bool isFolder = ::lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        entries.push_back(fnd::URL::fileURL(child, isFolder));
    }
    return entries;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

std::size_t editDistance(const std::vector<std::string>& left, const std::vector<std::string>& right);

DetectionResult sortedMatches(const std::set<std::string>& findings) {
    return DetectionResult{std::vector<std::string>(findings.begin(), findings.end())};
}

}  // namespace

std::size_t characterCount(std::string_view text) { return characters(text).size(); }

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string nameWithoutExtension(std::string_view path) {
    std::string name = fnd::lastPathComponent(path);
    const std::string extension = fnd::pathExtension(path);
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

InstallerAnalyzer::InstallerAnalyzer(std::string mountPath, Config config,
                                     std::shared_ptr<const vision::TextRecognizer> recognizer)
    : logger_(fnd::Bundle::main().bundleIdentifier().value_or(""), "ocr-analysis"),
      mountPath_(std::move(mountPath)),
      config_(std::move(config)),
      recognizer_(std::move(recognizer)) {}

AnalysisResults InstallerAnalyzer::analyze() const {
    if (!fnd::fileExists(mountPath_)) {
        logger_.debug("Volume is not mounted at: %s", mountPath_);
        return AnalysisResults{{}, {}, {}, 0, "None", "No action required"};
    }
    const auto entries = volumeContents();
    // The analysis always yields a result: a scan that fails (out of memory, no thread to run on)
    // counts as one that found nothing.
    const auto guarded = [this](auto scan) {
        return [this, scan] {
            try {
                return scan();
            } catch (const std::exception& error) {
                logger_.error("Installer analysis scan failed: %{public}s", error.what());
                return ScanOutput{};
            }
        };
    };
    const auto start = [](auto scan) {
        try {
            return std::async(std::launch::async, scan);
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, scan);
        }
    };
    auto extensions = start(guarded([&] { return scanFileExtensions(entries); }));
    auto names = start(guarded([&] { return scanFileNames(entries); }));
    auto pictures = start(guarded([&] { return scanBackgroundImages(entries); }));
    const ScanOutput extensionScan = extensions.get();
    const ScanOutput nameScan = names.get();
    const ScanOutput pictureScan = pictures.get();

    const std::int64_t score = saturatingAdd(saturatingAdd(extensionScan.confidenceEarned, nameScan.confidenceEarned),
                                             pictureScan.confidenceEarned);
    return AnalysisResults{pictureScan.detectionResult,   nameScan.detectionResult,
                           extensionScan.detectionResult, score,
                           config_.severity(score),       config_.recommendedAction(score)};
}

std::vector<fnd::URL> InstallerAnalyzer::volumeContents() const {
    std::vector<fnd::URL> entries;
    try {
        entries = listFolder(mountPath_);
    } catch (const std::exception& error) {
        logger_.debug("Unable to get volume contents: %s", error.what());
        return {};
    }
    logger_.debug("Contents of disk image at %{public}s:", mountPath_);
    for (const auto& entry : entries) logger_.debug("  %{public}s", entry.path());
    return entries;
}

InstallerAnalyzer::ScanOutput InstallerAnalyzer::scanFileExtensions(const std::vector<fnd::URL>& entries) const {
    logger_.debug("Checking files for suspicious extensions...");
    std::vector<const fnd::URL*> suspicious;
    for (const auto& entry : entries) {
        const std::string extension = lowercased(entry.pathExtension());
        if (std::find(config_.suspiciousExtensions.begin(), config_.suspiciousExtensions.end(), extension) !=
            config_.suspiciousExtensions.end()) {
            suspicious.push_back(&entry);
        }
    }
    if (suspicious.empty()) {
        logger_.debug("No suspicious file extensions found");
        return {};
    }
    logger_.debug("Suspicious extensions found:");
    ScanOutput output;
    for (const fnd::URL* entry : suspicious) {
        logger_.debug("  .%s — %s", entry->pathExtension(), entry->path());
        output.detectionResult.matches.push_back(entry->path());
    }
    output.confidenceEarned = confidence(MatchingTypes::fileExtension, static_cast<std::int64_t>(suspicious.size()), 1);
    return output;
}

InstallerAnalyzer::ScanOutput InstallerAnalyzer::scanFileNames(const std::vector<fnd::URL>& entries) const {
    logger_.debug("Scanning file names for suspicious strings...");
    std::set<std::string> texts;
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        texts.insert(lowercased(entry.path()));
        names.push_back(lowercased(nameWithoutExtension(entry.path())));
    }
    std::set<std::string> findings;
    std::set<std::string> matchedTerms;
    std::int64_t points = 0;
    for (const auto& indicator : matchIndicators(texts)) {
        findings.insert(indicator.term);
        matchedTerms.insert(indicator.term);
        points = saturatingAdd(points, confidence(MatchingTypes::filename, 1, indicator.weight));
    }
    const auto nearMisses = fuzzyMatches(names, matchedTerms);
    if (!nearMisses.empty()) {
        logger_.debug("Filename fuzzy matches: %s", joined(nearMisses));
        points = saturatingAdd(points,
                               confidence(MatchingTypes::fuzzyMatch, static_cast<std::int64_t>(nearMisses.size()), 1));
        findings.insert(nearMisses.begin(), nearMisses.end());
    }
    if (findings.empty()) logger_.debug("No suspicious file names detected");
    return {sortedMatches(findings), points};
}

std::vector<InstallerAnalyzer::MatchedIndicator> InstallerAnalyzer::matchIndicators(
    const std::set<std::string>& texts) const {
    std::vector<std::pair<std::size_t, const Config::SuspiciousIndicator*>> ordered;
    for (const auto& indicator : config_.indicators) ordered.emplace_back(characterCount(indicator.term), &indicator);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::set<std::string> covered;
    std::vector<MatchedIndicator> matched;
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        const auto& indicator = *it->second;
        const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.find(indicator.term) != std::string::npos;
        });
        if (!found) continue;
        const bool compound = indicator.term.find_first_of(" -") != std::string::npos;
        if (compound) {
            std::string spaced = indicator.term;
            std::replace(spaced.begin(), spaced.end(), '-', ' ');
            std::size_t start = 0;
            while (start <= spaced.size()) {
                const std::size_t end = std::min(spaced.find(' ', start), spaced.size());
                if (end > start) covered.insert(lowercased(spaced.substr(start, end - start)));
                start = end + 1;
            }
            matched.push_back({indicator.term, indicator.weight});
            logger_.debug("Matched compound indicator: %{public}s (weight: %{public}ld)", indicator.term,
                          indicator.weight);
        } else if (covered.contains(lowercased(indicator.term))) {
            logger_.debug("Skipping keyword %{public}s — already covered by compound phrase", indicator.term);
        } else {
            matched.push_back({indicator.term, indicator.weight});
            logger_.debug("Matched keyword indicator: %{public}s (weight: %{public}ld)", indicator.term,
                          indicator.weight);
        }
    }
    return matched;
}

std::vector<std::string> InstallerAnalyzer::fuzzyMatches(const std::vector<std::string>& names,
                                                         const std::set<std::string>& excluding) const {
    std::vector<std::vector<std::string>> terms;
    for (const auto& indicator : config_.indicators) terms.push_back(characters(indicator.term));
    std::vector<std::string> nearMisses;
    for (const auto& name : names) {
        const std::string key = lowercased(nameWithoutExtension(name));
        if (excluding.contains(key)) continue;
        const auto keyCharacters = characters(key);
        for (const auto& term : terms) {
            const std::size_t longest = std::max(term.size(), keyCharacters.size());
            if (longest == 0) continue;
            const auto distance = editDistance(term, keyCharacters);
            const double similarity =
                static_cast<double>(static_cast<std::int64_t>(longest) - static_cast<std::int64_t>(distance)) /
                static_cast<double>(longest);
            if (similarity < 1 && similarity >= config_.fuzzyMatchThreshold) {
                nearMisses.push_back(key);
                break;
            }
        }
    }
    return nearMisses;
}

std::size_t InstallerAnalyzer::levenshteinDistance(std::string_view a, std::string_view b) {
    return editDistance(characters(a), characters(b));
}

namespace {

std::size_t editDistance(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    const std::size_t n = left.size();
    const std::size_t m = right.size();
    std::vector<std::vector<std::size_t>> table(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) table[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) table[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t substitution = table[i - 1][j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
            table[i][j] = std::min({table[i - 1][j] + 1, table[i][j - 1] + 1, substitution});
        }
    }
    return table[n][m];
}

}  // namespace

std::int64_t InstallerAnalyzer::confidence(MatchingTypes type, std::int64_t matches, std::int64_t weight) const {
    const auto settings = config_.matchSettings(type).value_or(Config::MatchSettings{});
    const std::int64_t points = saturatingMultiply(
        saturatingMultiply(saturatingMultiply(matches, weight), settings.multiplier), settings.targetCount);
    logger_.debug("+%ld confidence (%s, %ld matches, weight: %ld)", points, Config::text(type), matches, weight);
    return points;
}

InstallerAnalyzer::ScanOutput InstallerAnalyzer::scanBackgroundImages(const std::vector<fnd::URL>& entries) const {
    const auto entry = findBackgroundEntry(entries);
    if (!entry) {
        logger_.debug("No .background entry found in volume contents");
        return {};
    }
    const auto pictures = backgroundImages(*entry);
    if (pictures.empty()) {
        logger_.debug("No images found in .background entry");
        return {};
    }
    std::set<std::string> findings;
    std::int64_t points = 0;
    for (const auto& picture : pictures) {
        const ScanOutput output = performOCR(picture);
        findings.insert(output.detectionResult.matches.begin(), output.detectionResult.matches.end());
        points = saturatingAdd(points, output.confidenceEarned);
    }
    return {sortedMatches(findings), points};
}

std::optional<fnd::URL> InstallerAnalyzer::findBackgroundEntry(const std::vector<fnd::URL>& entries) const {
    for (const auto& entry : entries) {
        const std::string name = nameWithoutExtension(entry.path());
        if (name == ".background" || name == "background") {
            logger_.debug("Found .background entry: %{public}s", entry.path());
            return entry;
        }
    }
    return std::nullopt;
}

std::vector<fnd::URL> InstallerAnalyzer::backgroundImages(const fnd::URL& entry) const {
    const std::string path = entry.path();
    if (!fnd::fileExists(path)) {
        logger_.debug(".background entry does not exist at %s", path);
        return {};
    }
    if (entry.hasDirectoryPath()) {
        std::vector<fnd::URL> contents;
        try {
            contents = listFolder(path);
        } catch (const std::exception& error) {
            logger_.debug("Error reading .background directory: %s", error.what());
            return {};
        }
        std::vector<fnd::URL> pictures;
        for (const auto& item : contents) {
            if (isImageExtension(lowercased(item.pathExtension()))) pictures.push_back(item);
        }
        logger_.debug(".background directory contains %ld file(s), %ld image(s)", static_cast<long>(contents.size()),
                      static_cast<long>(pictures.size()));
        if (pictures.empty()) logger_.debug("No image files found in .background directory");
        return pictures;
    }
    if (isImageExtension(lowercased(entry.pathExtension()))) {
        logger_.debug(".background is an image file: %s", path);
    } else {
        logger_.debug(".background has no recognized image extension, attempting to use as image anyway: %s", path);
    }
    return {entry};
}

InstallerAnalyzer::ScanOutput InstallerAnalyzer::performOCR(const fnd::URL& picture) const {
    using Kind = vision::RecognitionResult::Kind;
    logger_.debug("Running OCR on image: %s", picture.path());
    const auto result = recognizer_->recognize(picture.path());
    switch (result.kind) {
        case Kind::loadFailed:
            logger_.debug("Failed to load image for OCR");
            return {};
        case Kind::renderFailed:
            logger_.debug("Failed to create CGImage from CIImage");
            return {};
        case Kind::requestFailed:
            logger_.debug("OCR request failed: %s", result.message);
            return {};
        case Kind::texts:
            break;
    }
    return scoreRecognisedTexts(result.texts);
}

InstallerAnalyzer::ScanOutput InstallerAnalyzer::scoreRecognisedTexts(const std::vector<std::string>& texts) const {
    std::set<std::string> lowered;
    for (const auto& text : texts) lowered.insert(lowercased(text));
    std::set<std::string> findings;
    std::set<std::string> matchedTerms;
    std::int64_t points = 0;
    for (const auto& indicator : matchIndicators(lowered)) {
        findings.insert(indicator.term);
        matchedTerms.insert(indicator.term);
        points = saturatingAdd(points, confidence(MatchingTypes::ocr, 1, indicator.weight));
    }
    const auto nearMisses = fuzzyMatches(texts, matchedTerms);
    if (!nearMisses.empty()) {
        logger_.debug("OCR fuzzy matches found: %{public}s", joined(nearMisses));
        points = saturatingAdd(points,
                               confidence(MatchingTypes::fuzzyMatch, static_cast<std::int64_t>(nearMisses.size()), 1));
        findings.insert(nearMisses.begin(), nearMisses.end());
    }
    return {sortedMatches(findings), points};
}

}  // namespace tarvelon::sysext
