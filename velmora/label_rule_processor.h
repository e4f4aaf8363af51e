#pragma once

// Keeps the folder of label rule-set archives that the extension loads ("labels", one <name>.zip
// per rule set) equal to the rule sets the portal names. New archives are downloaded and checked
// into a staging folder, unchanged ones are hard-linked there, and the staging folder is swapped
// with "labels" in one step: the extension finds either the whole old set or the whole new one.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/foundation/continuous_clock.h"
#include "platform/foundation/typed_error.h"
#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"
#include "platform/url_session/url_session.h"
#include "velmora/sync_records.h"

namespace tarvelon::velmora {

class LabelRuleProcessor {
public:
    enum class Errors { knownInvalidLabelsURL, missingRulesetURLs, updateAlreadyInProgress };

    // An error of the processor: the URL for `knownInvalidLabelsURL`, the names for
    // `missingRulesetURLs`. Its display text is the platform's generic one.
    class Error : public platform::foundation::UndescribedError<Errors> {
    public:
        explicit Error(Errors value, std::optional<platform::foundation::URL> url = std::nullopt,
                       std::vector<std::string> rulesets = {});
        const std::optional<platform::foundation::URL>& url() const { return url_; }
        const std::vector<std::string>& rulesets() const { return rulesets_; }

    private:
        std::optional<platform::foundation::URL> url_;
        std::vector<std::string> rulesets_;
    };

    // The plan of one update.
    struct RulesetActions {
        std::vector<std::string> keep;
        std::vector<std::string> remove;
        std::map<std::string, platform::foundation::URL> download;
        std::vector<std::string> invalid;

        // "Keep: [...], remove: [...], download: [...], invalid: [...]"; URLs without their query.
        std::string description() const;
    };

    static constexpr std::int64_t kDownloadRetries = 5;
    static constexpr std::int64_t kDownloadRetryInterval = 60;
    // An archive body beyond this fails its download (the extractor refuses more once inflated).
    static constexpr std::size_t kMaxArchiveBytes = 64 * 1024 * 1024;

    // Creates no folder.
    LabelRuleProcessor(std::string labelsDirectory, std::string incomingLabelsDirectory,
                       platform::foundation::ContinuousClock& clock = platform::foundation::systemContinuousClock(),
                       platform::url_session::URLSession& session = platform::url_session::URLSession::shared());
    LabelRuleProcessor(const LabelRuleProcessor&) = delete;
    LabelRuleProcessor& operator=(const LabelRuleProcessor&) = delete;

    // Brings "labels" to the rule sets of `newRulesets`, given the hashes of the configuration in
    // force. Fails with Error, or with the first failure of a download, parse, write, link or
    // swap; "labels" is untouched by every failure. One update at a time: a call during another
    // fails with `updateAlreadyInProgress`.
    void processConfigChanges(const std::map<std::string, std::string>& existing,
                              const std::map<std::string, LabelRuleset>& newRulesets);

    // The plan; tests only whether archive files exist. Names that are not plain file names are
    // never tested on disk: a changed one is invalid.
    RulesetActions computeRulesetActions(const std::map<std::string, std::string>& existing,
                                         const std::map<std::string, LabelRuleset>& newRulesets) const;
    void applyRulesetActions(const RulesetActions& actions);
    // One thread per distinct URL; rule sets that share a URL receive the same archive.
    void downloadRulesets(const std::map<std::string, platform::foundation::URL>& downloads);
    // Downloads, checks and writes the archive under each of `names` in the staging folder.
    void downloadRuleset(const std::vector<std::string>& names, const platform::foundation::URL& url,
                         std::stop_token stop = {});
    // Deletes the staging folder with its content; failures are ignored.
    void removeIncomingDirectory();

    std::set<std::string> invalidLabelURLPaths() const;
    bool isUpdateInProgress() const;
    const std::string& labelsDirectory() const { return labelsDirectory_; }
    const std::string& incomingLabelsDirectory() const { return incomingLabelsDirectory_; }

    // The percent-encoded path of a URL: no scheme, host, query or fragment.
    static std::string percentEncodedPath(const platform::foundation::URL& url);

private:
    std::string archivePath(const std::string& directory, const std::string& name) const;

    const std::string labelsDirectory_;
    const std::string incomingLabelsDirectory_;
    platform::foundation::ContinuousClock& clock_;
    platform::url_session::URLSession& session_;
    const platform::oslog::Logger logger_{"label-rule-processor"};

    mutable std::mutex stateMutex_;  // guards invalidLabelURLPaths_ and isUpdateInProgress_
    std::set<std::string> invalidLabelURLPaths_;
    bool isUpdateInProgress_ = false;
    // Held while an archive is parsed and written: one at a time, never across a download.
    std::mutex workMutex_;
};

}  // namespace tarvelon::velmora
