#include "sysext/service/event_manager.h"

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/foundation/json.h"
#include "platform/foundation/url.h"
#include "sysext/enrichment/enrichment_file.h"
#include "sysext/events/event_records.h"
#include "sysext/support/es_text.h"

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
using platform::foundation::Date;
using platform::foundation::URL;

namespace {

// The event records write their own dates through a callback; an envelope hands them the
// document's writer. This adapter lets any of them travel in an envelope as an `EventRecord`.
template <class Record>
class EnvelopedRecord final : public EventRecord {
public:
    explicit EnvelopedRecord(Record record) : record_(std::move(record)) {}
    void writeJSON(EventJSONWriter& writer) const override {
        record_.writeJSON(writer, [&writer](platform::foundation::JSONStreamWriter&, Date date) { writer.date(date); });
    }

private:
    Record record_;
};

// The file information of a file event, which has no dates of its own.
class EnvelopedFileInfo final : public EventRecord {
public:
    explicit EnvelopedFileInfo(FileEvent::FileInfo info) : info_(std::move(info)) {}
    void writeJSON(EventJSONWriter& writer) const override { info_.writeJSON(writer); }

private:
    FileEvent::FileInfo info_;
};

template <class Record>
std::shared_ptr<const EventRecord> enveloped(Record record) {
    return std::make_shared<EnvelopedRecord<Record>>(std::move(record));
}

std::string joinedArguments(const ProcessRecord& record) {
    std::lock_guard lock(record.mutex());
    return std::string(record.commandLine());
}

}  // namespace

EventManager& EventManager::shared() {
    static EventManager* const instance = [] {
        Collaborators collaborators;
        collaborators.processFilter = &ProcessFilter::shared();
        collaborators.userDirectory =
            std::make_shared<UserDirectory>(std::make_shared<OpenDirectoryFetcher>("/Local/Default"), 60.0);
        collaborators.fileHasher = &FileHasher::shared();
        collaborators.machOParser = &MachOParser::shared();
        collaborators.metrics = std::make_shared<EventMetrics>();
        // Never destroyed: the consumer and export threads may outlive static destruction.
        return new EventManager(std::move(collaborators));
    }();
    return *instance;
}

EventManager::EventManager(Collaborators collaborators)
    : collaborators_(std::move(collaborators)), eventCache_(collaborators_.eventCacheClock) {
    auto& mounts = collaborators_.mountHandling;
    if (!mounts.analyze) mounts.analyze = MountHandling::installerAnalysis();
    if (!mounts.showNotice) mounts.showNotice = MountHandling::remediationNotice();
    if (!mounts.diskImageRemediator) mounts.diskImageRemediator = std::make_shared<common::DiskImageRemediator>();
    onMessageProcessed_ = [](es::RetainedMessage& message) { message.release(); };
    // The consumer runs `start()` before its first message; a store made now means that a message
    // handed over without it is still handled rather than met by a missing store.
    processStore_ = makeProcessStore();
}

std::unique_ptr<ProcessStore> EventManager::makeProcessStore() {
    return std::make_unique<ProcessStore>(
        *collaborators_.processFilter,
        [this](const std::shared_ptr<ProcessRecord>& record) { prefetchEnrichment(record); }, collaborators_.clock,
        collaborators_.recordIDs);
}

EventManager::~EventManager() = default;

void EventManager::start() {
    std::lock_guard lock(mutex_);
    eventCache_ = EventCache(collaborators_.eventCacheClock);
    commandCache_ = CommandCache();
    processStore_ = makeProcessStore();
    auto& metrics = *collaborators_.metrics;
    metrics.eventsProcessed = 0;
    metrics.eventsFiltered = 0;
    metrics.eventProcessingTimes.clear();
}

void EventManager::process(es::RetainedMessage message) {
    std::lock_guard lock(mutex_);
    if (isExportInProgress_) {
        backloggedMessages_.push_back(std::move(message));
        return;
    }
    handleAndRelease(message);
}

void EventManager::handleAndRelease(es::RetainedMessage& message) {
    const auto& handlingClock = collaborators_.handlingClock;
    const auto now = [&handlingClock] { return handlingClock ? handlingClock() : std::chrono::steady_clock::now(); };
    const Date start = collaborators_.clock();
    const auto began = now();
    const bool timed = message && handle(*message);
    if (timed) {
        auto& metrics = *collaborators_.metrics;
        metrics.eventsProcessed += 1;
        const std::chrono::duration<double> took = now() - began;
        metrics.eventProcessingTimes.emplace_back(took.count(), start);
    }
    enforceMemoryLimits();
    onMessageProcessed_(message);
}

void EventManager::enforceMemoryLimits() {
    if (events_.size() >= kMaxEventsInMemory) {
        logger_.log("Events in memory exceed threshold of %ld, dropping oldest 10%%",
                    static_cast<long>(kMaxEventsInMemory));
        events_.erase(events_.begin(), events_.begin() + kEventsDroppedAtLimit);
    }
    if (processesStartedSinceLastExport_.size() >= kMaxProcessesInMemory) {
        logger_.log("Processes in memory exceed threshold of %ld, clearing", static_cast<long>(kMaxProcessesInMemory));
        clearCommandCache();
    }
}

void EventManager::clearCommandCache() {
    logger_.info("Clearing Command Cache");
    commandCache_.remove(processesStartedSinceLastExport_);
    processesStartedSinceLastExport_.clear();
}

bool EventManager::shouldRecord(const std::shared_ptr<ProcessRecord>& process) {
    // The record is new and this thread its only writer: its path and arguments are read as they are.
    if (!commandCache_.recordCommand(process)) {
        logger_.debug("Throttling process %{public}s due to exceeding max reps in capture period",
                      joinedArguments(*process));
        return false;
    }
    if (!eventCache_.shouldRecord(process->name(), kMaxRepetitions, kEventCacheTTL)) {
        logger_.debug("Throttling process %{public}s due to too many calls", joinedArguments(*process));
        return false;
    }
    return true;
}

void EventManager::prefetchEnrichment(const std::shared_ptr<ProcessRecord>& record) {
    std::string path;
    {
        std::lock_guard lock(record->mutex());
        path = record->path;
    }
    if (path.empty()) return;
    pendingChecks_.push_back(std::move(path));
}

void EventManager::settlePendingChecks() {
    if (pendingChecks_.empty()) return;
    // Most executables have run before: their digests and summary are cached and still hold, which
    // one look at the file settles here. The look is taken once per file for the run, after its
    // last message: no earlier than each record's own look would have been, so a file changed
    // during the run is still seen changed. Every record is settled as it was on its own.
    struct File {
        URL url;
        std::optional<Date> modified;
    };
    std::unordered_map<std::string_view, File> files;
    for (const std::string& path : pendingChecks_) {
        auto file = files.find(path);
        if (file == files.end()) {
            URL url = URL::fileURL(path);
            auto modified = fileModificationDate(url.path());
            file = files.emplace(path, File{std::move(url), std::move(modified)}).first;
        }
        const auto& [url, modified] = file->second;
        const bool hashed = collaborators_.fileHasher->startHashingFromCache(url, modified);
        const bool parsed = collaborators_.machOParser->startParsingFromCache(url, modified);
        // The rest go to the worker, which looks at the file again.
        if (!hashed || !parsed) pendingPrefetches_.push_back(PendingPrefetch{url, !hashed, !parsed});
    }
    // A burst's list is not kept for the quiet that follows it.
    if (pendingChecks_.capacity() > kKeptPendingChecks) {
        std::vector<std::string>().swap(pendingChecks_);
    } else {
        pendingChecks_.clear();
    }
}

void EventManager::lookUpUser(std::uint32_t uid) {
    // Fills the directory's cache for the export; nothing waits for it.
    if (collaborators_.userDirectory->needsLookup(uid)) pendingLookups_.push_back(uid);
}

void EventManager::postPendingWork() {
    settlePendingChecks();
    if (!pendingPrefetches_.empty()) {
        prefetchWorker_.post([this, pending = std::move(pendingPrefetches_)](std::stop_token) {
            for (const auto& each : pending) {
                if (each.hashing) collaborators_.fileHasher->startHashing(each.url);
                if (each.parsing) collaborators_.machOParser->startParsing(each.url);
            }
        });
        pendingPrefetches_.clear();
    }
    if (!pendingLookups_.empty()) {
        lookupWorker_.post(
            [directory = collaborators_.userDirectory, pending = std::move(pendingLookups_)](std::stop_token) {
                for (const std::uint32_t uid : pending) directory->username(uid);
            });
        pendingLookups_.clear();
    }
}

void EventManager::runHandled() {
    std::lock_guard lock(mutex_);
    postPendingWork();
}

std::shared_ptr<ProcessRecord> EventManager::processRecord(const es::es_message_t& message) {
    const platform::security::AuditToken& token = message.process.audit_token;
    if (auto active = processStore_->activeProcess(token.pid);
        active && active->auditToken.pid == token.pid && active->auditToken.pidVersion == token.pidVersion) {
        return active;
    }
    auto transient = std::make_shared<ProcessRecord>(token, collaborators_.recordIDs);
    transient->update(message.process);
    return transient;
}

void EventManager::append(Date timestamp, EventWrapper::Contents contents, std::vector<common::EDRLabel::Tag> labels) {
    events_.push_back(std::make_shared<const EventWrapper>(timestamp, std::move(contents), std::move(labels)));
}

bool EventManager::handle(const es::es_message_t& message) {
    using Kind = EventWrapper::ContentKind;
    // A message whose event member does not match its type is malformed: it yields nothing.
    auto member = [&message]<class Event>(std::type_identity<Event>) -> const Event* {
        return std::get_if<Event>(&message.event);
    };
    // The simple handlers: build the record, wrap it with empty labels, append it.
    auto appendRecord = [this](Kind kind, auto made) {
        if (!made) return;
        const Date timestamp = made->timestamp;
        append(timestamp, EventWrapper::Contents::of(kind, enveloped(std::move(*made))));
    };
    switch (message.event_type) {
        case es::ES_EVENT_TYPE_NOTIFY_EXEC:
            return recordExec(message);
        case es::ES_EVENT_TYPE_NOTIFY_FORK:
            if (member(std::type_identity<es::es_event_fork_t>{})) processStore_->handleFork(message);
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_CREATE:
            if (const auto* event = member(std::type_identity<es::es_event_create_t>{})) recordCreate(*event, message);
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_EXIT: {
            if (!member(std::type_identity<es::es_event_exit_t>{})) return false;
            return processStore_->handleExit(message) != nullptr;
        }
        case es::ES_EVENT_TYPE_NOTIFY_MOUNT:
            if (const auto* event = member(std::type_identity<es::es_event_mount_t>{})) handleMount(*event, message);
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_SETEXTATTR:
            if (const auto* event = member(std::type_identity<es::es_event_setextattr_t>{})) {
                appendRecord(Kind::setExtAttr, SetExtAttrEvent::make(*event, message, processRecord(message)));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_DELETEEXTATTR:
            if (const auto* event = member(std::type_identity<es::es_event_deleteextattr_t>{})) {
                appendRecord(Kind::deleteExtAttr, DeleteExtAttrEvent::make(*event, message, processRecord(message)));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_PTY_GRANT:
            if (const auto* event = member(std::type_identity<es::es_event_pty_grant_t>{})) {
                appendRecord(Kind::ptyGrant,
                             std::optional(PTYGrantEvent::make(*event, message, processRecord(message))));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_XP_MALWARE_DETECTED:
            if (const auto* event = member(std::type_identity<es::es_event_xp_malware_detected_t>{})) {
                appendRecord(Kind::xpMalwareDetected,
                             XProtectMalwareDetectedEvent::make(*event, message, processRecord(message)));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_XP_MALWARE_REMEDIATED:
            if (const auto* event = member(std::type_identity<es::es_event_xp_malware_remediated_t>{})) {
                appendRecord(Kind::xpMalwareRemediated,
                             XProtectMalwareRemediatedEvent::make(*event, message, processRecord(message)));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_OPENSSH_LOGIN:
            if (const auto* event = member(std::type_identity<es::es_event_openssh_login_t>{})) {
                appendRecord(Kind::openSSHLogin, OpenSSHLoginEvent::make(*event, message));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_LOGIN_LOGIN:
            if (const auto* event = member(std::type_identity<es::es_event_login_login_t>{})) {
                appendRecord(Kind::loginLogin, LoginLoginEvent::make(*event, message));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_BTM_LAUNCH_ITEM_ADD:
            if (const auto* event = member(std::type_identity<es::es_event_btm_launch_item_add_t>{})) {
                appendRecord(Kind::btmLaunchItemAdd, BTMLaunchItemAddEvent::make(*event, message));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_BTM_LAUNCH_ITEM_REMOVE:
            if (const auto* event = member(std::type_identity<es::es_event_btm_launch_item_remove_t>{})) {
                appendRecord(Kind::btmLaunchItemRemove, BTMLaunchItemRemoveEvent::make(*event, message));
            }
            return false;
        case es::ES_EVENT_TYPE_NOTIFY_GATEKEEPER_USER_OVERRIDE:
            if (const auto* event = member(std::type_identity<es::es_event_gatekeeper_user_override_t>{})) {
                appendRecord(Kind::gatekeeperUserOverride, GatekeeperUserOverrideEvent::make(*event, message));
            }
            return false;
        default:
            logger_.info("Dropping message of unknown event type %u", static_cast<unsigned>(message.event_type));
            return false;
    }
}

bool EventManager::recordExec(const es::es_message_t& message) {
    const auto* exec = std::get_if<es::es_event_exec_t>(&message.event);
    if (!exec) return false;
    const auto record = processStore_->handleExec(
        message, [this](const std::shared_ptr<ProcessRecord>& process) { return shouldRecord(process); });
    if (!record) return false;
    bool throttled = false;
    bool filtered = false;
    {
        std::lock_guard lock(record->mutex());
        throttled = record->isThrottled;
        if (!throttled) filtered = ProcessFilter::filterResolution(record->matchingLabels).isFilter();
    }
    if (throttled) collaborators_.metrics->eventsFiltered += 1;
    processesStartedSinceLastExport_.push_back(record);
    if (!throttled && !filtered) events_.push_back(std::make_shared<const EventWrapper>(record));
    lookUpUser(exec->target.audit_token.ruid);
    return true;
}

void EventManager::recordCreate(const es::es_event_create_t& event, const es::es_message_t& message) {
    const auto acting = processRecord(message);
    auto fileEvent = FileEvent::make(event, message, acting);
    logger_.debug("Got create event: %{public}s", fileEvent ? fileEvent->fileInfo.path : std::string("<\?\?\?>"));
    if (!fileEvent) {
        logger_.error("Ignoring unexpected create event with no destination path");
        return;
    }
    const std::string path = fileEvent->fileInfo.path;
    const auto rules = collaborators_.processFilter->matchingCreateFileRules(path, *acting);
    const auto resolution = ProcessFilter::filterResolution(rules);
    if (resolution.isFilter()) {
        std::string described;
        for (const auto& rule : resolution.rules()) {
            if (!described.empty()) described += ", ";
            described += tagDescription(rule);
        }
        std::string actingPath;
        {
            std::lock_guard lock(acting->mutex());
            actingPath = acting->path;
        }
        logger_.debug(
            "Ignoring create event for path %{public}s created by %{public}s because it matched filtering rules "
            "%{public}s",
            path, actingPath, described);
        return;
    }
    std::vector<common::EDRLabel::Tag> labels;
    for (const auto& rule : rules) {
        if (const auto& tag = rule.metadata().tag) labels.push_back(*tag);
    }
    const Date timestamp = fileEvent->timestamp;
    append(
        timestamp,
        EventWrapper::Contents::fileEvent(acting, std::make_shared<EnvelopedFileInfo>(std::move(fileEvent->fileInfo))),
        std::move(labels));
}

void EventManager::handleMount(const es::es_event_mount_t& event, const es::es_message_t& message) {
    const std::string mountPath = lenientText(event.statfs.f_mntonname);
    // A plain text prefix: "/VolumesX" passes too, which costs no more than one more analysis.
    if (!mountPath.starts_with("/Volumes")) {
        logger_.debug("Ignoring mount events not coming from /Volumes");
        return;
    }
    const auto disposition = MountEvent::disposition(event.disposition);
    if (disposition != MountEvent::Disposition::virtual_) {
        logger_.debug("Ignoring non-virtual mount event of type %{public}s", MountEvent::text(disposition));
        return;
    }
    const Date timestamp = messageTime(message);
    // Reads the volume's tree (bounded): the one file read on the per-message path.
    auto stats = MountEvent::MountStatfs::make(event.statfs);
    logger_.debug("Virtual disposition detected for %{public}s. Running installer analysis...", mountPath);
    analysisWorker_.post([this, mountPath, info = MountEvent::MountInfo{std::move(stats), disposition},
                          timestamp](std::stop_token stop) mutable {
        // Work still queued when the manager goes away is dropped with it.
        if (stop.stop_requested()) return;
        try {
            analyzeMount(mountPath, std::move(info), timestamp);
        } catch (const std::exception& error) {
            logger_.error("Mount analysis of %{public}s failed: %{public}@", mountPath, error);
        }
    });
}

void EventManager::analyzeMount(const std::string& mountPath, MountEvent::MountInfo mountInfo, Date timestamp) {
    const auto& mounts = collaborators_.mountHandling;
    const auto config = installerAnalyzerConfig();
    AnalysisResults analysis =
        mounts.analyze(mountPath, config ? *config : common::InstallerAnalyzerConfig::defaultConfig());
    logger_.info("Analysis returned severity: %{public}s", analysis.severity);

    std::optional<common::DiskImageRemediationResults> remediation;
    const auto fileSystemType = mountInfo.statfs.filesystemType;
    // The settings are read again: a configuration that arrived during the analysis applies.
    if (MountHandling::shouldAutoEject(installerAnalyzerConfig(), fileSystemType, analysis.confidenceScore)) {
        logger_.info("Attempting auto-eject due to severity %{public}s", analysis.severity);
        try {
            remediation = mounts.diskImageRemediator->remediate(mountPath, fileSystemType);
            logger_.info("Successfully unmounted and ejected image at %{public}s", mountPath);
        } catch (const std::exception& error) {
            const std::string text = common::remediationErrorText(error);
            logger_.error("Unmount/eject failed with error: %{public}@", text);
            remediation = common::DiskImageRemediationResults::failed(text);
        }
    }

    const std::string volumeName = platform::foundation::lastPathComponent(mountInfo.statfs.fsMountPath);
    {
        std::lock_guard lock(mutex_);
        append(timestamp, EventWrapper::Contents::of(EventWrapper::ContentKind::mount,
                                                     enveloped(MountEvent{std::move(mountInfo), timestamp,
                                                                          std::move(analysis), remediation})));
    }

    if (!MountHandling::ejectedSomeDisk(remediation)) return;
    const auto latest = installerAnalyzerConfig();
    if (!latest || !latest->autoEjectSettings || !latest->autoEjectSettings->userNotificationSettings) return;
    logger_.info("Attempting to show user notification for disk image remediation");
    if (!mounts.showNotice) {
        logger_.error("Showing user notification failed: %{public}@", "no notice presenter is set up");
        return;
    }
    try {
        mounts.showNotice(*latest->autoEjectSettings->userNotificationSettings, volumeName);
    } catch (const std::exception& error) {
        logger_.error("Showing user notification failed: %{public}@", error);
    }
}

void EventManager::enrich(ProcessRecord& record, ExecutableFiles& files) {
    std::string path;
    bool needsDigests = false;
    std::uint32_t ruid = 0;
    {
        std::lock_guard lock(record.mutex());
        path = record.path;
        needsDigests = !record.digests;
        ruid = record.auditToken.ruid;
    }
    // Records of one executable share what the export read of its file: as if they had all been
    // enriched at the moment of the first.
    auto file = files.byPath.find(path);
    if (file == files.byPath.end()) {
        URL url = URL::fileURL(path);
        auto modified = fileModificationDate(url.path());
        file = files.byPath.emplace(path, std::pair{std::move(url), std::move(modified)}).first;
    }
    const auto& [url, modified] = file->second;
    if (needsDigests) {
        if (auto digests = collaborators_.fileHasher->sharedDigests(url, modified)) {
            std::lock_guard lock(record.mutex());
            record.digests = std::move(digests);
        }
    }
    auto name = collaborators_.userDirectory->cachedUsername(ruid);
    bool needsMachO = false;
    {
        std::lock_guard lock(record.mutex());
        record.executingUser = ProcessRecord::User{ruid, std::move(name)};
        needsMachO = !record.machoInfo;
    }
    if (needsMachO) {
        if (auto info = collaborators_.machOParser->sharedMachOInfo(url, modified)) {
            std::lock_guard lock(record.mutex());
            record.machoInfo = std::move(info);
        }
    }
}

std::unordered_set<const ProcessRecord*> EventManager::fold(
    const std::vector<std::shared_ptr<ProcessRecord>>& records) {
    // Groups keep queue order; a record queued twice counts once. A group is the same command line
    // under the same parent with the same digests; the key's texts are views into the records,
    // which the caller holds.
    struct Identity {
        std::string_view commandLine;
        const ProcessRecord* parent = nullptr;
        std::optional<SHA256Digest> sha256;
        bool operator==(const Identity&) const = default;
    };
    struct IdentityHash {
        std::size_t operator()(const Identity& identity) const noexcept {
            std::size_t seed = std::hash<std::string_view>()(identity.commandLine);
            seed ^= std::hash<const void*>()(identity.parent) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
            if (identity.sha256) {
                std::size_t prefix = 0;
                std::memcpy(&prefix, identity.sha256->data(), sizeof prefix);
                seed ^= prefix + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
            }
            return seed;
        }
    };
    std::unordered_set<const ProcessRecord*> seen;
    // Counts stay where they are while the map grows: each group points at its line's.
    std::unordered_map<std::string_view, std::int64_t> countByCommandLine;
    struct Group {
        std::vector<std::shared_ptr<ProcessRecord>> records;
        const std::int64_t* commandLineCount = nullptr;
    };
    std::vector<Group> groups;  // in the order their first records were queued
    std::unordered_map<Identity, std::size_t, IdentityHash> groupByIdentity;
    // Parents are compared by id, as the exported record names them: two parent records never
    // share an id.
    std::vector<std::shared_ptr<ProcessRecord>> parents;
    for (const auto& record : records) {
        if (!seen.insert(record.get()).second) continue;
        Identity identity;
        auto parentRecord = record->parent();
        {
            std::lock_guard lock(record->mutex());
            identity.commandLine = record->commandLine();
            if (record->digests) identity.sha256 = record->digests->sha256;
        }
        identity.parent = parentRecord.get();
        if (parentRecord) parents.push_back(std::move(parentRecord));
        std::int64_t& count = countByCommandLine[identity.commandLine];
        count += 1;
        const auto [found, inserted] = groupByIdentity.try_emplace(identity, groups.size());
        if (inserted) groups.push_back(Group{{}, &count});
        groups[found->second].records.push_back(record);
    }
    std::unordered_set<const ProcessRecord*> folded;
    for (const auto& [group, commandLineCount] : groups) {
        const auto& survivor = group.front();
        std::vector<ProcessRecord::Minimized> runs;
        for (std::size_t i = 1; i < group.size(); ++i) {
            const auto& other = group[i];
            std::lock_guard lock(other->mutex());
            runs.push_back({other->id, other->auditToken.pid, other->startTime, other->endTime});
            folded.insert(other.get());
        }
        std::lock_guard lock(survivor->mutex());
        for (auto& run : runs) survivor->identicalProcesses.push_back(std::move(run));
        survivor->processesWithSameCommandLineCount = *commandLineCount;
    }
    return folded;
}

std::pair<std::vector<EventWrapperRef>, EventStats> EventManager::takeEvents() {
    std::lock_guard exportLock(exportMutex_);
    std::vector<std::shared_ptr<ProcessRecord>> records;
    {
        std::lock_guard lock(mutex_);
        isExportInProgress_ = true;
        records.reserve(events_.size());
        // Work left by messages handled since the last run ended goes out before the waits.
        postPendingWork();
        for (const auto& event : events_) {
            if (event->contents.kind() == EventWrapper::ContentKind::process)
                records.push_back(event->contents.process());
        }
    }
    // The waits: new messages meanwhile go to the backlog. The enrichment starts posted so far
    // have registered their jobs first: a record whose executable was not cached would otherwise
    // find neither a record nor a job, and go out without digests or summary.
    waitForWorker(prefetchWorker_);
    ExecutableFiles files;
    for (const auto& record : records) enrich(*record, files);

    std::lock_guard lock(mutex_);
    const auto folded = fold(records);
    std::vector<EventWrapperRef> result;
    result.reserve(events_.size());
    for (auto& event : events_) {
        if (event->contents.kind() == EventWrapper::ContentKind::process &&
            folded.count(event->contents.process().get()) != 0) {
            continue;
        }
        result.push_back(std::move(event));
    }
    clearCommandCache();
    events_.clear();
    EventStats stats = collaborators_.metrics->makeStats();
    processBacklog();
    postPendingWork();
    isExportInProgress_ = false;
    return {std::move(result), std::move(stats)};
}

void EventManager::processBacklog() {
    logger_.info("Processing %ld backlogged messages that we received while exporting",
                 static_cast<long>(backloggedMessages_.size()));
    for (auto& message : backloggedMessages_) handleAndRelease(message);
    logger_.info("Clearing backlogged messages");
    backloggedMessages_.clear();
}

void EventManager::setInstallerAnalyzerConfig(std::optional<common::InstallerAnalyzerConfig> config) {
    std::lock_guard lock(mutex_);
    if (config) {
        logger_.info("Received new installer analyzer config: %{public}s", platform::foundation::encodeJSON(*config));
    } else {
        logger_.info("Received a nil installer analyzer config, falling back to default config");
    }
    installerAnalyzerConfig_ = std::move(config);
}

std::optional<common::InstallerAnalyzerConfig> EventManager::installerAnalyzerConfig() const {
    std::lock_guard lock(mutex_);
    return installerAnalyzerConfig_;
}

void EventManager::setOnMessageProcessed(MessageProcessed callback) {
    std::lock_guard lock(mutex_);
    onMessageProcessed_ = std::move(callback);
}

std::size_t EventManager::queuedEventCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::size_t EventManager::startedProcessCount() const {
    std::lock_guard lock(mutex_);
    return processesStartedSinceLastExport_.size();
}

std::size_t EventManager::backlogCount() const {
    std::lock_guard lock(mutex_);
    return backloggedMessages_.size();
}

std::uint64_t EventManager::eventsProcessed() const {
    std::lock_guard lock(mutex_);
    return collaborators_.metrics->eventsProcessed;
}

std::int64_t EventManager::eventsFiltered() const {
    std::lock_guard lock(mutex_);
    return collaborators_.metrics->eventsFiltered;
}

std::size_t EventManager::processingSampleCount() const {
    std::lock_guard lock(mutex_);
    return collaborators_.metrics->eventProcessingTimes.size();
}

void EventManager::waitForBackgroundWork() {
    {
        std::lock_guard lock(mutex_);
        postPendingWork();
    }
    for (auto* worker : {&prefetchWorker_, &lookupWorker_, &analysisWorker_}) waitForWorker(*worker);
}

void EventManager::waitForWorker(SerialWorker& worker) {
    std::promise<void> done;
    auto future = done.get_future();
    worker.post([&done](std::stop_token) { done.set_value(); });
    future.wait();
}

}  // namespace tarvelon::sysext
