#include "sysext/mounts/installer_analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>

#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
namespace vision = platform::vision;
using Config = InstallerAnalyzer::Config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers by the picture's file name and records what it was asked.
class FakeRecognizer : public vision::TextRecognizer {
public:
    std::map<std::string, vision::RecognitionResult> answers;
    vision::RecognitionResult recognize(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        asked_.push_back(fnd::lastPathComponent(path));
        auto found = answers.find(fnd::lastPathComponent(path));
        return found != answers.end() ? found->second
                                      : vision::RecognitionResult::failure(vision::RecognitionResult::Kind::loadFailed);
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;  // guards asked_
    mutable std::vector<std::string> asked_;
};

Config smallConfig() {
    Config config;
    config.indicators = {{"open anyway", 50}, {"open", 10},      {"cracked", 20},
                         {"Keygen", 30},      {"archiver", 1},   {"drag into terminal", 40},
                         {"gatekeeper", 7},   {"application", 3}};
    config.suspiciousExtensions = {"command", "pkg", "PKG"};
    config.fuzzyMatchThreshold = 0.7;
    config.severityThresholds = {{"low", 10}, {"high", 400}};
    config.matchingTypeConfig = {{"FILENAME", {2, 3}}, {"fuzzymatch", {1, 1}}, {"ocr", {1, 2}}};
    return config;
}

class InstallerAnalysis : public ::testing::Test {
protected:
    // A volume under the root with the given top-level files (a trailing "/" makes a folder).
    std::string volume(const std::vector<std::string>& names) {
        const std::string mount = root.makeDirectory("/Volumes/Disk");
        for (const auto& name : names) {
            if (name.ends_with('/')) {
                root.makeDirectory("/Volumes/Disk/" + name);
            } else {
                root.writeFile("/Volumes/Disk/" + name, "x");
            }
        }
        return mount;
    }
    InstallerAnalyzer analyzer(const std::string& mount, Config config = smallConfig()) {
        return InstallerAnalyzer(mount, std::move(config), recognizer);
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
};

TEST_F(InstallerAnalysis, SuspiciousExtensionsInListingOrder) {
    const auto mount = volume({"Install.command", "SETUP.PKG", "readme.txt", "tool.Pkg"});
    auto config = smallConfig();
    config.matchingTypeConfig["fileExtension"] = {2, 15};
    const auto output = analyzer(mount, config).scanFileExtensions(analyzer(mount).volumeContents());
    EXPECT_THAT(output.detectionResult.matches,
                ElementsAre(mount + "/Install.command", mount + "/SETUP.PKG", mount + "/tool.Pkg"));
    EXPECT_EQ(output.confidenceEarned, 3 * 1 * 2 * 15);
    EXPECT_TRUE(logs.contains("  .PKG — " + mount + "/SETUP.PKG"));

    // Configured in upper case only: never matches; a type missing from the settings earns nothing.
    config.suspiciousExtensions = {"PKG", "command"};
    config.matchingTypeConfig.erase("fileExtension");
    const auto upper = analyzer(mount, config).scanFileExtensions(analyzer(mount).volumeContents());
    EXPECT_THAT(upper.detectionResult.matches, ElementsAre(mount + "/Install.command"));
    EXPECT_EQ(upper.confidenceEarned, 0);
}

TEST_F(InstallerAnalysis, FileNamesTermsAndNearMisses) {
    const auto mount = volume({"Please Open Anyway.app", "cracked.dmg", "cracked copy.txt", "Keygen.exe", "crackd.app",
                               "archive.tar.gz", "open.txt", "Notes/"});
    const auto output = analyzer(mount).scanFileNames(analyzer(mount).volumeContents());
    // The compound covers "open"; "cracked" counts once; "Keygen" (capital) is never found as a
    // term, but its lower-cased file name is one edit away; "archive" is the key of archive.tar.
    EXPECT_THAT(output.detectionResult.matches, ElementsAre("archive", "crackd", "cracked", "keygen", "open anyway"));
    EXPECT_EQ(output.confidenceEarned, (50 + 20) * 2 * 3 + 3 * 1 * 1 * 1);
    EXPECT_TRUE(logs.contains("Matched compound indicator: open anyway (weight: 50)"));
    EXPECT_TRUE(logs.contains("Skipping keyword open — already covered by compound phrase"));
    EXPECT_TRUE(logs.contains("Filename fuzzy matches: keygen, archive, crackd"));
    EXPECT_TRUE(logs.contains("+3 confidence (fuzzyMatch, 3 matches, weight: 1)"));
}

TEST_F(InstallerAnalysis, IndicatorOrderAndNearMissRules) {
    const auto mount = volume({});
    auto config = smallConfig();
    config.indicators = {{"drag", 1}, {"drag-and-drop", 2}, {"drop", 3}, {"mac", 4}};
    const auto matched = analyzer(mount, config).matchIndicators({"please drag-and-drop now", "mac"});
    EXPECT_EQ(matched, (std::vector<InstallerAnalyzer::MatchedIndicator>{{"drag-and-drop", 2}, {"mac", 4}}));

    const auto ia = analyzer(mount);
    EXPECT_THAT(ia.fuzzyMatches({"Gatekeepr", "Open /Applications", "gatekeeper", "crackd.app"}, {"crackd"}),
                ElementsAre("gatekeepr", "applications"));
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    for (const Case& c : {Case{"kitten", "sitting", 3}, Case{"", "abc", 3}, Case{"caf\xC3\xA9", "cafe\xCC\x81", 0},
                          Case{"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x", "x", 1}, Case{"same", "same", 0}}) {
        EXPECT_EQ(InstallerAnalyzer::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    }
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(nameWithoutExtension("/v/archive.tar.gz"), "archive.tar");
    EXPECT_EQ(nameWithoutExtension("/v/.background"), ".background");
}

TEST_F(InstallerAnalysis, MissingVolumeAndWholeAnalysis) {
    const auto missing = analyzer(root("/Volumes/Gone")).analyze();
    EXPECT_EQ(missing, (AnalysisResults{{}, {}, {}, 0, "None", "No action required"}));

    const auto mount = volume({"cracked.command", ".background/"});
    root.writeFile("/Volumes/Disk/.background/drag.png", "x");
    recognizer->answers["drag.png"] = vision::RecognitionResult::recognised({"Drag into Terminal"});
    auto config = smallConfig();
    config.matchingTypeConfig["fileExtension"] = {1, 1};
    const auto results = analyzer(mount, config).analyze();
    EXPECT_EQ(results.extensionAnalysis.matches, std::vector<std::string>{mount + "/cracked.command"});
    EXPECT_EQ(results.filenameAnalysis.matches, std::vector<std::string>{"cracked"});
    EXPECT_EQ(results.ocrAnalysis.matches, std::vector<std::string>{"drag into terminal"});
    EXPECT_EQ(results.confidenceScore, 1 + 20 * 6 + 40 * 2);
    EXPECT_EQ(results.severity, "Low");
    EXPECT_EQ(results.severityDetails, "Add to queue");
    EXPECT_EQ(fnd::decodeJSON<AnalysisResults>(fnd::encodeJSON(results)), results);
    EXPECT_THAT([] { fnd::decodeJSON<AnalysisResults>(R"({"ocr_analysis": {"matches": []}})"); },
                testing::ThrowsDecodingError(fnd::DecodingError::Kind::keyNotFound));
}

TEST_F(InstallerAnalysis, PointsSaturateInsteadOfWrapping) {
    const auto mount = volume({"cracked.dmg", "open anyway.app"});
    auto config = smallConfig();
    config.indicators = {{"cracked", std::numeric_limits<std::int64_t>::max()}, {"open anyway", 1}};
    EXPECT_EQ(analyzer(mount, config).analyze().confidenceScore, std::numeric_limits<std::int64_t>::max());
    config.indicators = {{"cracked", std::numeric_limits<std::int64_t>::min()}, {"open anyway", -5}};
    EXPECT_EQ(analyzer(mount, config).analyze().confidenceScore, std::numeric_limits<std::int64_t>::min());
}

TEST_F(InstallerAnalysis, BackgroundFolderPicturesOnly) {
    const auto mount = volume({".background/", "Background/"});
    root.writeFile("/Volumes/Disk/.background/installer.png", "x");
    root.writeFile("/Volumes/Disk/.background/notes.txt", "x");
    recognizer->answers["installer.png"] = vision::RecognitionResult::recognised({"Gatekeepr", "Open /Applications"});
    const auto output = analyzer(mount).scanBackgroundImages(analyzer(mount).volumeContents());
    EXPECT_THAT(recognizer->asked(), ElementsAre("installer.png"));
    // "open" and "application" are found in the lower-cased text; the near-miss key of a text
    // with a slash is its last component.
    EXPECT_THAT(output.detectionResult.matches, ElementsAre("application", "applications", "gatekeepr", "open"));
    EXPECT_EQ(output.confidenceEarned, (3 + 10) * 1 * 2 + 2 * 1 * 1);
    EXPECT_TRUE(logs.contains(".background directory contains 2 file(s), 1 image(s)"));
    EXPECT_TRUE(logs.contains("OCR fuzzy matches found: gatekeepr, applications"));
}

TEST_F(InstallerAnalysis, BackgroundEntryForms) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> asked;
        const char* log;
    };
    const Case cases[] = {
        {{"background.tiff", ".background.png"}, {".background.png"}, ".background is an image file: "},
        {{"a.txt", "background.tiff"}, {"background.tiff"}, ".background is an image file: "},
        {{".background"},
         {".background"},
         ".background has no recognized image extension, attempting to use as image anyway: "},
        {{"Background/"}, {}, "No .background entry found in volume contents"},
        {{".background/"}, {}, "No image files found in .background directory"},
    };
    for (const Case& c : cases) {
        testing::TempRoot caseRoot;
        testing::LogCapture caseLogs;
        auto fake = std::make_shared<FakeRecognizer>();
        const std::string mount = caseRoot.makeDirectory("/Volumes/Disk");
        for (const auto& name : c.files) {
            if (name.ends_with('/')) {
                caseRoot.makeDirectory("/Volumes/Disk/" + name);
            } else {
                caseRoot.writeFile("/Volumes/Disk/" + name, "x");
            }
        }
        const InstallerAnalyzer ia(mount, smallConfig(), fake);
        const auto output = ia.scanBackgroundImages(ia.volumeContents());
        EXPECT_EQ(fake->asked(), c.asked) << c.log;
        EXPECT_THAT(output.detectionResult.matches, IsEmpty());
        const auto messages = caseLogs.messages("ocr-analysis");
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.starts_with(c.log);
        })) << c.log;
    }
}

TEST_F(InstallerAnalysis, PicturesScoredOneByOne) {
    const auto mount = volume({".background/"});
    for (const char* name : {"a.png", "b.JPG", "c.png"})
        root.writeFile(std::string("/Volumes/Disk/.background/") + name, "x");
    recognizer->answers["a.png"] = vision::RecognitionResult::recognised({"Drag into Terminal"});
    recognizer->answers["b.JPG"] = vision::RecognitionResult::recognised({"DRAG INTO TERMINAL", ""});
    recognizer->answers["c.png"] =
        vision::RecognitionResult::failure(vision::RecognitionResult::Kind::requestFailed, "boom");
    const auto output = analyzer(mount).scanBackgroundImages(analyzer(mount).volumeContents());
    EXPECT_THAT(output.detectionResult.matches, ElementsAre("drag into terminal"));
    EXPECT_EQ(output.confidenceEarned, 2 * 40 * 1 * 2);
    const auto messages = logs.messages("ocr-analysis");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "OCR request failed: boom"), 1);
}

TEST_F(InstallerAnalysis, UntrustedBackgroundEntriesFailToLoadWithoutHanging) {
    const auto mount = volume({});
    const auto recogniser = std::make_shared<vision::TesseractTextRecognizer>();
    ASSERT_EQ(::mkfifo((mount + "/.background").c_str(), 0644), 0);
    const InstallerAnalyzer withFifo(mount, smallConfig(), recogniser);
    EXPECT_THAT(withFifo.scanBackgroundImages(withFifo.volumeContents()).detectionResult.matches, IsEmpty());
    EXPECT_TRUE(logs.contains("Failed to load image for OCR"));

    ::unlink((mount + "/.background").c_str());
    const std::string target = root.writeFile("/elsewhere/secret.png", "x");
    ASSERT_EQ(::symlink(target.c_str(), (mount + "/.background").c_str()), 0);
    EXPECT_EQ(recogniser->recognize(mount + "/.background").kind, vision::RecognitionResult::Kind::loadFailed);
    const auto contents = withFifo.volumeContents();
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_FALSE(contents[0].hasDirectoryPath());
}

}  // namespace
}  // namespace tarvelon::sysext
