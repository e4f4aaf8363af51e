#include "velmora/label_rule_processor.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "common/config/edr_config.h"
#include "common/labels/label_rule_extractor.h"
#include "platform/foundation/file_system.h"
#include "velmora/url_request_retries.h"

namespace tarvelon::velmora {

namespace fnd = platform::foundation;
namespace url_session = platform::url_session;

namespace {

std::string_view caseName(LabelRuleProcessor::Errors value) {
    switch (value) {
        case LabelRuleProcessor::Errors::knownInvalidLabelsURL:
            return "knownInvalidLabelsURL";
        case LabelRuleProcessor::Errors::missingRulesetURLs:
            return "missingRulesetURLs";
        case LabelRuleProcessor::Errors::updateAlreadyInProgress:
            return "updateAlreadyInProgress";
    }
    return "unknown";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Archive URLs may be presigned: their query never reaches a log line.
std::string loggable(const std::string& url) { return url_session::withoutQuery(url); }

std::string describe(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
    return out + "]";
}

std::string describe(const std::map<std::string, std::string>& hashes) {
    if (hashes.empty()) return "[:]";
    std::string out = "[";
    bool first = true;
    for (const auto& [name, hash] : hashes) {
        out += (first ? "" : ", ") + quoted(name) + ": " + quoted(hash);
        first = false;
    }
    return out + "]";
}

std::string describe(const std::optional<std::string>& text, bool isURL) {
    if (!text) return "nil";
    return "Optional(" + quoted(isURL ? loggable(*text) : *text) + ")";
}

std::string describe(const std::map<std::string, LabelRuleset>& rulesets) {
    if (rulesets.empty()) return "[:]";
    std::string out = "[";
    bool first = true;
    for (const auto& [name, ruleset] : rulesets) {
        out += (first ? "" : ", ") + quoted(name) +
               ": LabelRuleset(labelConfigHash: " + describe(ruleset.labelConfigHash, false) +
               ", labelURLString: " + describe(ruleset.labelURLString, true) + ")";
        first = false;
    }
    return out + "]";
}

std::string describe(const std::map<std::string, fnd::URL>& downloads) {
    if (downloads.empty()) return "[:]";
    std::string out = "[";
    bool first = true;
    for (const auto& [name, url] : downloads) {
        out += (first ? "" : ", ") + quoted(name) + ": " + loggable(url.absoluteString());
        first = false;
    }
    return out + "]";
}

// Makes a folder's entries (new names, links, a rename) reach the disk; best effort.
void syncDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Puts the staging folder in the place of the target in one step: both names always name a
// complete folder, and the old tree ends up under the staging name (removed by the caller). A
// missing target becomes a plain rename.
void swapIntoPlace(const std::string& staging, const std::string& target) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno == ENOENT && !fnd::fileExists(target) && ::rename(staging.c_str(), target.c_str()) == 0) return;
    throw fnd::FileError(errno, "replace", target);
}

}  // namespace

LabelRuleProcessor::Error::Error(Errors value, std::optional<fnd::URL> url, std::vector<std::string> rulesets)
    : UndescribedError<Errors>(value, caseName(value), "Tarvelon.LabelRuleProcessor.Errors"),
      url_(std::move(url)),
      rulesets_(std::move(rulesets)) {}

std::string LabelRuleProcessor::RulesetActions::description() const {
    return "Keep: " + describe(keep) + ", remove: " + describe(remove) + ", download: " + describe(download) +
           ", invalid: " + describe(invalid);
}

LabelRuleProcessor::LabelRuleProcessor(std::string labelsDirectory, std::string incomingLabelsDirectory,
                                       fnd::ContinuousClock& clock, url_session::URLSession& session)
    : labelsDirectory_(std::move(labelsDirectory)),
      incomingLabelsDirectory_(std::move(incomingLabelsDirectory)),
      clock_(clock),
      session_(session) {}

std::set<std::string> LabelRuleProcessor::invalidLabelURLPaths() const {
    std::lock_guard lock(stateMutex_);
    return invalidLabelURLPaths_;
}

bool LabelRuleProcessor::isUpdateInProgress() const {
    std::lock_guard lock(stateMutex_);
    return isUpdateInProgress_;
}

std::string LabelRuleProcessor::archivePath(const std::string& directory, const std::string& name) const {
    return directory + "/" + name + ".zip";
}

std::string LabelRuleProcessor::percentEncodedPath(const fnd::URL& url) {
    const std::string& text = url.absoluteString();
    std::size_t start = text.find(':');
    start = start == std::string::npos ? 0 : start + 1;
    if (text.compare(start, 2, "//") == 0) start = text.find_first_of("/?#", start + 2);
    if (start == std::string::npos) return "";
    const std::size_t end = text.find_first_of("?#", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void LabelRuleProcessor::processConfigChanges(const std::map<std::string, std::string>& existing,
                                              const std::map<std::string, LabelRuleset>& newRulesets) {
    logger_.notice("Entering processConfigChanges: existing hashes = %{public}s, new rulesets = %{public}s",
                   describe(existing), describe(newRulesets));
    {
        std::lock_guard lock(stateMutex_);
        if (isUpdateInProgress_) {
            logger_.error("Update is already in progress, aborting");
            throw Error(Errors::updateAlreadyInProgress);
        }
        isUpdateInProgress_ = true;
    }
    struct ClearFlag {
        LabelRuleProcessor& processor;
        ~ClearFlag() {
            std::lock_guard lock(processor.stateMutex_);
            processor.isUpdateInProgress_ = false;
        }
    } clearFlag{*this};

    const RulesetActions actions = computeRulesetActions(existing, newRulesets);
    logger_.notice("Ruleset actions: %{public}s", actions.description());
    if (!actions.invalid.empty()) {
        logger_.error("Aborting because the following rulesets changed but are missing URLs: %{public}s",
                      describe(actions.invalid));
        throw Error(Errors::missingRulesetURLs, std::nullopt, actions.invalid);
    }
    if (actions.download.empty() && actions.remove.empty()) {
        logger_.notice("Nothing to do, exiting early");
        return;
    }
    applyRulesetActions(actions);
    logger_.notice("Config download successful!");
}

LabelRuleProcessor::RulesetActions LabelRuleProcessor::computeRulesetActions(
    const std::map<std::string, std::string>& existing, const std::map<std::string, LabelRuleset>& newRulesets) const {
    RulesetActions actions;
    const auto existingHash = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = existing.find(name);
        return found == existing.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    for (const auto& [name, ruleset] : newRulesets) {
        // A name that is not a plain file name is never looked up on disk, and never unchanged.
        const bool plain = common::isPlainRulesetName(name);
        const bool present = plain && fnd::fileExists(archivePath(labelsDirectory_, name));
        if (present && existingHash(name) == ruleset.labelConfigHash) {
            actions.keep.push_back(name);
            continue;
        }
        const auto url = ruleset.labelURLString ? fnd::URL::parse(*ruleset.labelURLString) : std::nullopt;
        if (plain && url) {
            actions.download.emplace(name, *url);
        } else {
            actions.invalid.push_back(name);
        }
    }
    for (const auto& [name, hash] : existing) {
        const auto found = newRulesets.find(name);
        if (found == newRulesets.end() || !found->second.labelConfigHash || found->second.labelConfigHash->empty()) {
            actions.remove.push_back(name);
        }
    }
    return actions;
}

void LabelRuleProcessor::applyRulesetActions(const RulesetActions& actions) {
    fnd::createDirectories(labelsDirectory_);
    // A staging folder left by an interrupted update holds stale archives: start from an empty one.
    removeIncomingDirectory();
    fnd::createDirectories(incomingLabelsDirectory_);

    logger_.notice("Downloading %ld new configs", static_cast<long>(actions.download.size()));
    try {
        downloadRulesets(actions.download);
        for (const auto& name : actions.keep) {
            const std::string from = archivePath(labelsDirectory_, name);
            const std::string to = archivePath(incomingLabelsDirectory_, name);
            if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) throw fnd::FileError(errno, "link", to);
        }
        syncDirectory(incomingLabelsDirectory_);
        logger_.notice("Replacing current directory with incoming directory");
        swapIntoPlace(incomingLabelsDirectory_, labelsDirectory_);
        syncDirectory(fnd::parentPath(labelsDirectory_));
    } catch (...) {
        removeIncomingDirectory();
        throw;
    }
    // Now the old tree.
    removeIncomingDirectory();
}

void LabelRuleProcessor::downloadRulesets(const std::map<std::string, fnd::URL>& downloads) {
    std::mutex failuresMutex;
    std::vector<std::exception_ptr> failures;  // in the order observed
    std::map<std::string, std::vector<std::string>> namesByURL;
    std::vector<std::string> urlOrder;
    // Last: destroyed (stopped and joined) first, while what its threads use still exists.
    std::vector<std::jthread> tasks;
    for (const auto& [name, url] : downloads) {
        auto& names = namesByURL[url.absoluteString()];
        if (names.empty()) urlOrder.push_back(url.absoluteString());
        names.push_back(name);
    }

    const auto stopAndWait = [&] {
        for (auto& task : tasks) task.request_stop();
        for (auto& task : tasks) task.join();
    };
    try {
        for (const auto& text : urlOrder) {
            const auto& names = namesByURL.at(text);
            const fnd::URL& url = downloads.at(names.front());
            bool known = false;
            {
                std::lock_guard lock(stateMutex_);
                known = invalidLabelURLPaths_.count(percentEncodedPath(url)) != 0;
            }
            if (known) {
                logger_.error("URL for ruleset %{public}s contains a path known to be invalid, skipping: %{public}s",
                              names.front(), loggable(url.absoluteString()));
                stopAndWait();
                throw Error(Errors::knownInvalidLabelsURL, url);
            }
            tasks.emplace_back([this, &names, url, &failuresMutex, &failures](std::stop_token stop) {
                try {
                    downloadRuleset(names, url, stop);
                } catch (...) {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(std::current_exception());
                }
            });
        }
    } catch (const Error&) {
        throw;
    } catch (...) {
        // A thread that could not be started: the started ones end before the failure is reported.
        stopAndWait();
        throw;
    }
    for (auto& task : tasks) task.join();
    if (!failures.empty()) std::rethrow_exception(failures.front());
}

void LabelRuleProcessor::downloadRuleset(const std::vector<std::string>& names, const fnd::URL& url,
                                         std::stop_token stop) {
    const std::string shown = loggable(url.absoluteString());
    const std::string& first = names.front();
    logger_.notice("Downloading rule file %{public}s from %{public}s", first, shown);
    const url_session::Request request{"GET", url.absoluteString()};
    auto reply = data([&] { return session_.send(request, stop, kMaxArchiveBytes); }, kDownloadRetries,
                      kDownloadRetryInterval, RetryContext{&clock_, stop});
    if (stop.stop_requested()) throw fnd::CancellationError();

    std::lock_guard work(workMutex_);
    logger_.notice("Attempting to parse rule file for %{public}s", first);
    try {
        (void)common::LabelRuleExtractor().extractRules(reply.body);
    } catch (const std::exception& error) {
        logger_.error("Failed to parse downloaded EDR tags file: %{public}@", error);
        std::lock_guard lock(stateMutex_);
        invalidLabelURLPaths_.insert(percentEncodedPath(url));
        throw;
    }
    for (const auto& name : names) {
        const std::string path = archivePath(incomingLabelsDirectory_, name);
        logger_.notice("Writing rule file for %{public}s to %{public}s", name,
                       fnd::URL::fileURL(path).absoluteString());
        fnd::writeFileDurably(path, reply.body);
        logger_.notice("Successfully downloaded and saved rule file %{public}s from %{public}s", name, shown);
    }
}

void LabelRuleProcessor::removeIncomingDirectory() {
    try {
        fnd::removeItem(incomingLabelsDirectory_);
    } catch (...) {
        // Nothing to remove, or nothing that can be: the next update starts by trying again.
    }
}

}  // namespace tarvelon::velmora
