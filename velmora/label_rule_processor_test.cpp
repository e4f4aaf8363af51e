#include "velmora/label_rule_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "testing/zip_writer.h"
#include "velmora/url_request_retries.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
using testing::TestPortal;
using testing::ZipWriter;
using Errors = LabelRuleProcessor::Errors;

std::string ruleArchive(const std::string& tag) {
    const std::string rules = "[[process]]\ntags = [\"shell\", \"" + tag + "\"]\nprocess = { name = \"" + tag +
                              "\" }\n[[file_event]]\nfile = { extension = \"sh\" }\n";
    return ZipWriter().addFile("tags/macos/rules.toml", rules).finish();
}

struct FileState {
    std::string bytes;
    ino_t inode = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

// Every entry of a folder with its bytes and inode; none when the folder does not exist.
std::optional<std::map<std::string, FileState>> snapshot(const std::string& folder) {
    if (!fnd::isDirectory(folder)) return std::nullopt;
    std::map<std::string, FileState> files;
    for (const auto& name : fnd::listDirectory(folder)) {
        struct stat info {};
        ::lstat((folder + "/" + name).c_str(), &info);
        files[name] = {fnd::readFile(folder + "/" + name), info.st_ino};
    }
    return files;
}

class LabelRuleProcessorTest : public ::testing::Test {
protected:
    LabelRuleProcessorTest() {
        // Built once: an archive records the time it was made.
        for (const auto& tag : {"a", "b", "c"}) {
            archives[tag] = ruleArchive(tag);
            portal.putArchive(std::string(tag) + ".zip", archives[tag]);
        }
    }

    LabelRuleset served(const std::string& hash, const std::string& archive, const std::string& query = "") {
        return {hash, portal.archiveURL(archive, query)};
    }
    void putLabel(const std::string& name, const std::string& bytes) { fnd::writeFile(labels + "/" + name, bytes); }
    std::optional<Errors> failure(const std::map<std::string, std::string>& existing,
                                  const std::map<std::string, LabelRuleset>& rulesets) {
        try {
            processor.processConfigChanges(existing, rulesets);
        } catch (const LabelRuleProcessor::Error& error) {
            return error.value();
        }
        return std::nullopt;
    }
    std::size_t archiveRequests() const { return portal.journal(TestPortal::Route::archive).size(); }
    bool logged(const std::string& line) const { return capture.contains(line); }

    std::map<std::string, std::string> archives;
    testing::TempRoot root;
    testing::LogCapture capture;
    TestPortal portal;
    fnd::ManualContinuousClock clock;
    const std::string labels = root.path() + "/agent/labels";
    const std::string incoming = root.path() + "/agent/labels_incoming";
    LabelRuleProcessor processor{labels, incoming, clock};
};

TEST_F(LabelRuleProcessorTest, PlansCompareHashesAsOptionalsAndRefuseNamesThatAreNotPlain) {
    fnd::createDirectories(labels);
    for (const auto& name : {"A", "B", "N"}) putLabel(std::string(name) + ".zip", "old");
    root.writeFile("/agent/outside.zip", "old");
    const std::string url = "https://127.0.0.1/a.zip";
    struct Case {
        const char* what;
        std::map<std::string, std::string> existing;
        std::map<std::string, LabelRuleset> rulesets;
        std::vector<std::string> keep, remove, download, invalid;
    };
    const std::vector<Case> cases{
        {"unchanged with its file", {{"A", "h1"}}, {{"A", {"h1", url}}}, {"A"}, {}, {}, {}},
        {"unchanged without its file", {{"M", "h1"}}, {{"M", {"h1", url}}}, {}, {}, {"M"}, {}},
        {"changed without URL", {{"A", "h1"}}, {{"A", {"h2", std::nullopt}}}, {}, {}, {}, {"A"}},
        {"changed with a URL that does not parse", {{"A", "h1"}}, {{"A", {"h2", "not a url"}}}, {}, {}, {}, {"A"}},
        {"one dropped", {{"A", "h1"}, {"B", "h2"}}, {{"A", {"h1", url}}}, {"A"}, {"B"}, {}, {}},
        {"all dropped", {{"A", "h1"}}, {}, {}, {"A"}, {}, {}},
        {"emptied hash", {{"A", "h1"}}, {{"A", {"", url}}}, {}, {"A"}, {"A"}, {}},
        {"absent hash, new, with URL", {}, {{"M", {std::nullopt, url}}}, {}, {}, {"M"}, {}},
        {"absent hash, new, without URL", {}, {{"M", {std::nullopt, std::nullopt}}}, {}, {}, {}, {"M"}},
        {"absent hash against a present one", {{"N", "h"}}, {{"N", {std::nullopt, url}}}, {}, {"N"}, {"N"}, {}},
        {"absent hash on both sides", {}, {{"N", {std::nullopt, url}}}, {"N"}, {}, {}, {}},
        {"names that are not file names",
         {{"..", "h"}},
         {{"..", {"h", url}}, {"../outside", {"h", url}}, {"a/b", {"h", url}}, {"", {"h", url}}, {".", {"h", url}}},
         {},
         {},
         {},
         {"", ".", "..", "../outside", "a/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto actions = processor.computeRulesetActions(c.existing, c.rulesets);
        std::vector<std::string> download;
        for (const auto& [name, target] : actions.download) download.push_back(name);
        EXPECT_EQ(actions.keep, c.keep);
        EXPECT_EQ(actions.remove, c.remove);
        EXPECT_EQ(download, c.download);
        EXPECT_EQ(actions.invalid, c.invalid);
    }
}

TEST_F(LabelRuleProcessorTest, AnUpdateLeavesExactlyTheKeptAndDownloadedArchives) {
    fnd::createDirectories(labels);
    putLabel("A.zip", "kept archive");
    putLabel("B.zip", "dropped archive");
    putLabel("stray.txt", "not a rule set");
    const auto before = snapshot(labels);

    processor.processConfigChanges({{"A", "h1"}, {"B", "h2"}},
                                   {{"A", served("h1", "a.zip")}, {"C", served("h3", "c.zip", "X-Signature=secret")}});

    const auto after = snapshot(labels);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 2u);
    EXPECT_EQ(after->at("A.zip"), before->at("A.zip"));  // the same file, linked over
    EXPECT_EQ(after->at("C.zip").bytes, archives.at("c"));
    EXPECT_FALSE(fnd::fileExists(incoming));
    EXPECT_FALSE(processor.isUpdateInProgress());

    const std::string plain = portal.archiveURL("c.zip");
    const auto lines = capture.messages("label-rule-processor");
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("Entering processConfigChanges: existing hashes = "
                                                                 "[\"A\": \"h1\", \"B\": \"h2\"], new rulesets = ")));
    EXPECT_THAT(lines, ::testing::Contains("Ruleset actions: Keep: [\"A\"], remove: [\"B\"], download: [\"C\": " +
                                           plain + "], invalid: []"));
    EXPECT_THAT(lines, ::testing::Contains("Downloading 1 new configs"));
    EXPECT_THAT(lines, ::testing::Contains("Downloading rule file C from " + plain));
    EXPECT_THAT(lines, ::testing::Contains("Writing rule file for C to " +
                                           fnd::URL::fileURL(incoming + "/C.zip").absoluteString()));
    EXPECT_THAT(lines, ::testing::Contains("Successfully downloaded and saved rule file C from " + plain));
    EXPECT_EQ(lines.back(), "Config download successful!");
    for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(LabelRuleProcessorTest, NothingToDoTouchesNoFolderAndDroppingEverythingLeavesAnEmptyFolder) {
    processor.processConfigChanges({}, {});
    EXPECT_TRUE(logged("Nothing to do, exiting early"));
    EXPECT_FALSE(fnd::fileExists(labels));

    fnd::createDirectories(labels);
    putLabel("A.zip", "archive");
    processor.processConfigChanges({{"A", "h1"}}, {{"A", served("h1", "a.zip")}});
    EXPECT_EQ(archiveRequests(), 0u);
    EXPECT_FALSE(fnd::fileExists(incoming));

    processor.processConfigChanges({{"A", "h1"}}, {});
    EXPECT_EQ(snapshot(labels), (std::map<std::string, FileState>{}));
}

TEST_F(LabelRuleProcessorTest, WithoutALabelsFolderEveryRulesetIsDownloaded) {
    processor.processConfigChanges({{"A", "h1"}}, {{"A", served("h1", "a.zip")}, {"B", served("h2", "b.zip")}});
    const auto after = snapshot(labels);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("A.zip").bytes, archives.at("a"));
    EXPECT_EQ(after->at("B.zip").bytes, archives.at("b"));
    EXPECT_EQ(archiveRequests(), 2u);
}

TEST_F(LabelRuleProcessorTest, EveryFailureLeavesLabelsAsItWasAndNoStagingFolder) {
    portal.putArchive("not-zip", "these bytes are not a ZIP archive");
    portal.putArchive("bad-toml", ZipWriter().addFile("tags/macos/x.toml", "[[process]\nbroken").finish());
    const std::string spaces(40 * 1024 * 1024, ' ');
    portal.putArchive("too-large",
                      ZipWriter().addFile("tags/macos/a.toml", spaces).addFile("tags/macos/b.toml", spaces).finish());
    fnd::createDirectories(labels);
    putLabel("A.zip", "kept archive");
    const auto before = snapshot(labels);

    struct Case {
        const char* what;
        LabelRuleset ruleset;
        bool pathBecomesInvalid;
    };
    const std::vector<Case> cases{
        {"changed without URL", {"h2", std::nullopt}, false},
        {"download failing after its retries", served("h2", "missing.zip"), false},
        {"not a ZIP archive", served("h2", "not-zip"), true},
        {"a rule file that does not parse", served("h2", "bad-toml"), true},
        {"beyond the extractor's budget", served("h2", "too-large"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_ANY_THROW(processor.processConfigChanges({{"A", "h1"}, {"B", "h1"}},
                                                        {{"A", served("h1", "a.zip")}, {"B", c.ruleset}}));
        EXPECT_EQ(snapshot(labels), before);
        EXPECT_FALSE(fnd::fileExists(incoming));
        EXPECT_FALSE(processor.isUpdateInProgress());
        if (c.ruleset.labelURLString) {
            const auto path = LabelRuleProcessor::percentEncodedPath(*fnd::URL::parse(*c.ruleset.labelURLString));
            EXPECT_EQ(processor.invalidLabelURLPaths().count(path), c.pathBecomesInvalid ? 1u : 0u);
        }
    }
    EXPECT_TRUE(logged("Aborting because the following rulesets changed but are missing URLs: [\"B\"]"));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{60, 120, 240, 480, 960}));

    // A refused path is refused without a request, whatever the host or query.
    const std::size_t requests = archiveRequests();
    const std::string elsewhere = "http://localhost:" + std::to_string(portal.port()) + "/archives/not-zip?fresh=1";
    try {
        processor.processConfigChanges({}, {{"B", {"h3", elsewhere}}});
        ADD_FAILURE() << "a known-invalid path was fetched";
    } catch (const LabelRuleProcessor::Error& error) {
        EXPECT_EQ(error.value(), Errors::knownInvalidLabelsURL);
        EXPECT_EQ(error.url(), fnd::URL::parse(elsewhere));
    }
    EXPECT_EQ(archiveRequests(), requests);
    EXPECT_EQ(snapshot(labels), before);
    EXPECT_FALSE(fnd::fileExists(incoming));
    EXPECT_TRUE(logged("URL for ruleset B contains a path known to be invalid, skipping: " +
                       url_session::withoutQuery(elsewhere)));
}

TEST_F(LabelRuleProcessorTest, NamesThatAreNotFileNamesWriteNothingAnywhere) {
    for (const std::string name : {"..", "a/b", "", "../labels_incoming"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure({}, {{name, served("h", "a.zip")}}), Errors::missingRulesetURLs);
    }
    EXPECT_EQ(fnd::listDirectory(root.path()), (std::vector<std::string>{}));
    EXPECT_EQ(archiveRequests(), 0u);
}

TEST_F(LabelRuleProcessorTest, AKnownInvalidPathStopsTheDownloadsAlreadyStarted) {
    portal.putArchive("not-zip", "not an archive");
    EXPECT_ANY_THROW(processor.processConfigChanges({}, {{"Z", served("h", "not-zip")}}));
    // A's reply would come only after minutes: the refusal of Z ends its transfer instead.
    portal.enqueue(TestPortal::Route::archive, {200, archives.at("a"), {}, std::chrono::minutes(5)});
    EXPECT_EQ(failure({}, {{"A", served("h", "a.zip")}, {"Z", served("h", "not-zip", "again")}}),
              Errors::knownInvalidLabelsURL);
    EXPECT_FALSE(logged("Successfully downloaded and saved rule file A from " + portal.archiveURL("a.zip")));
    EXPECT_FALSE(fnd::fileExists(incoming));
    EXPECT_EQ(snapshot(labels), (std::map<std::string, FileState>{}));
}

TEST_F(LabelRuleProcessorTest, AStagingFolderLeftBehindIsNotSwappedIn) {
    fnd::createDirectories(labels);
    putLabel("A.zip", "kept archive");
    root.makeDirectory("/agent/labels_incoming");
    fnd::writeFile(incoming + "/A.zip", "stale");
    fnd::writeFile(incoming + "/Old.zip", "stale");

    processor.processConfigChanges({{"A", "h1"}}, {{"A", served("h1", "a.zip")}, {"B", served("h2", "b.zip")}});
    const auto after = snapshot(labels);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 2u);
    EXPECT_EQ(after->at("A.zip").bytes, "kept archive");
    EXPECT_EQ(after->at("B.zip").bytes, archives.at("b"));
}

TEST_F(LabelRuleProcessorTest, OneFailedDownloadLetsTheOthersFinishBeforeTheUpdateFails) {
    fnd::createDirectories(labels);
    const auto before = snapshot(labels);
    try {
        processor.processConfigChanges(
            {}, {{"A", served("h", "a.zip")}, {"B", served("h", "missing.zip")}, {"C", served("h", "c.zip")}});
        ADD_FAILURE() << "the update succeeded";
    } catch (const URLRequestError& error) {
        EXPECT_EQ(error.value(), URLRequestErrors::requestFailed);
        EXPECT_EQ(error.response().statusCode, 404);
    }
    EXPECT_TRUE(logged("Successfully downloaded and saved rule file A from " + portal.archiveURL("a.zip")));
    EXPECT_TRUE(logged("Successfully downloaded and saved rule file C from " + portal.archiveURL("c.zip")));
    EXPECT_EQ(snapshot(labels), before);
    EXPECT_FALSE(fnd::fileExists(incoming));
}

TEST_F(LabelRuleProcessorTest, RulesetsSharingAURLEachReceiveTheArchiveFromOneDownload) {
    processor.processConfigChanges({}, {{"A", served("h", "a.zip")}, {"B", served("h", "a.zip")}});
    const auto after = snapshot(labels);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("A.zip").bytes, archives.at("a"));
    EXPECT_EQ(after->at("B.zip").bytes, archives.at("a"));
    EXPECT_EQ(archiveRequests(), 1u);
}

TEST_F(LabelRuleProcessorTest, ACallDuringAnUpdateIsRefusedAndTheUpdateCompletes) {
    // The first attempt fails, so the update waits on the clock: the second call comes then.
    portal.enqueue(TestPortal::Route::archive, {500, "busy"});
    std::optional<LabelRuleProcessor::Error> refused;
    clock.setHook([&](fnd::ContinuousClock::Duration) {
        EXPECT_TRUE(processor.isUpdateInProgress());
        try {
            processor.processConfigChanges({}, {{"B", served("h", "b.zip")}});
        } catch (const LabelRuleProcessor::Error& error) {
            refused = error;
        }
    });
    processor.processConfigChanges({}, {{"A", served("h", "a.zip")}});

    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value(), Errors::updateAlreadyInProgress);
    EXPECT_EQ(refused->localizedDescription(),
              "The operation couldn’t be completed. (Tarvelon.LabelRuleProcessor.Errors error 2.)");
    EXPECT_TRUE(logged("Update is already in progress, aborting"));
    EXPECT_EQ(fnd::listDirectory(labels), (std::vector<std::string>{"A.zip"}));
    EXPECT_FALSE(processor.isUpdateInProgress());
}

}  // namespace
}  // namespace tarvelon::velmora
