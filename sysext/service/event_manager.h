#pragma once

// The notification pipeline of the extension: every NOTIFY message passes through the event
// manager in arrival order and leaves at most one envelope in its queue. The manager drives the
// process store, throttles repeated processes, keeps its memory bounded and, when the queue is
// taken for export, completes the enrichment of the queued process records and folds identical
// runs into one record.
//
// A serialised component: one private mutex, never held across a wait. While an export waits for
// enrichment, arriving messages go to a backlog (still retained) and are handled, in arrival order,
// before the export ends. Exports themselves are serialised: a second caller waits for the first,
// so no two callers ever fold the same records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/config/installer_analyzer_config.h"
#include "platform/endpoint_security/es_api.h"
#include "platform/foundation/date.h"
#include "platform/foundation/url.h"
#include "platform/foundation/uuid.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_processing.h"
#include "sysext/enrichment/file_hasher.h"
#include "sysext/enrichment/macho_parser.h"
#include "sysext/enrichment/serial_worker.h"
#include "sysext/events/event_wrapper.h"
#include "sysext/export/event_stats.h"
#include "sysext/mounts/mount_event.h"
#include "sysext/mounts/mount_handling.h"
#include "sysext/process/process_filter.h"
#include "sysext/process/process_store.h"
#include "sysext/process/user_directory.h"
#include "sysext/service/command_cache.h"
#include "sysext/service/event_cache.h"

namespace tarvelon::sysext {

class EventManager final : public EventProcessing {
public:
    static constexpr std::size_t kMaxEventsInMemory = 10000;
    static constexpr std::size_t kEventsDroppedAtLimit = 1000;
    static constexpr std::size_t kMaxProcessesInMemory = 10000;
    static constexpr int kMaxRepetitions = 150;
    static constexpr double kEventCacheTTL = 60;

    using MessageProcessed = std::function<void(platform::endpoint_security::RetainedMessage&)>;

    struct Collaborators {
        ProcessFilter* processFilter = nullptr;
        std::shared_ptr<UserDirectory> userDirectory;
        FileHasher* fileHasher = nullptr;
        MachOParser* machOParser = nullptr;
        std::shared_ptr<EventMetrics> metrics;
        platform::foundation::Clock clock = platform::foundation::systemClock();
        EventCache::Clock eventCacheClock = EventCache::systemClock();
        // Times the handling of each message for the statistics; default: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> handlingClock;
        // Ids of new process records; default: random UUIDs.
        RecordIDSource recordIDs;
        // Analysis, eject and notice for mounted disk images; empty members get the real ones.
        MountHandling mountHandling;
    };

    // The one manager of the process, over the shared filter, hasher and parser.
    static EventManager& shared();

    explicit EventManager(Collaborators collaborators);
    ~EventManager() override;
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // New throttles, a new empty process store and restarted counters; the queue, the started list,
    // the backlog and the installer settings carry over.
    void start() override;
    void process(platform::endpoint_security::RetainedMessage message) override;
    // Hands the enrichment starts and user-name lookups that the run's messages left for the
    // workers to them, one job each.
    void runHandled() override;

    // The queued envelopes, completed and folded, and the statistics block. Waits for a running
    // export to end first, then for the enrichment of the queued process records.
    std::pair<std::vector<EventWrapperRef>, EventStats> takeEvents();

    void setInstallerAnalyzerConfig(std::optional<common::InstallerAnalyzerConfig> config);
    std::optional<common::InstallerAnalyzerConfig> installerAnalyzerConfig() const;

    // Replaces how a handled message is given back (by default: released).
    void setOnMessageProcessed(MessageProcessed callback);

    // ---- inspection ----
    std::size_t queuedEventCount() const;
    std::size_t startedProcessCount() const;
    std::size_t backlogCount() const;
    std::uint64_t eventsProcessed() const;
    std::int64_t eventsFiltered() const;
    std::size_t processingSampleCount() const;
    // Lets the caller wait until the background work the manager started (enrichment starts,
    // user-name lookups and mount analyses) has run.
    void waitForBackgroundWork();

private:
    std::unique_ptr<ProcessStore> makeProcessStore();
    // Everything below runs with mutex_ held.
    void handleAndRelease(platform::endpoint_security::RetainedMessage& message);
    // True for a message whose handling is timed (an exec or exit that reached the store).
    bool handle(const platform::endpoint_security::es_message_t& message);
    void enforceMemoryLimits();
    void clearCommandCache();
    bool shouldRecord(const std::shared_ptr<ProcessRecord>& process);
    void processBacklog();
    // Starts the enrichment of a new record's executable: its file is looked at, and what the
    // caches settle is done, when the run of messages ends (`settlePendingChecks`); the rest waits
    // for `postPendingWork`.
    void prefetchEnrichment(const std::shared_ptr<ProcessRecord>& record);
    // Settles the enrichment starts of the run's new records: one look at each file, then the
    // caches; what they do not settle joins the work for the prefetch worker.
    void settlePendingChecks();
    // The user-name lookup of an exec, likewise.
    void lookUpUser(std::uint32_t uid);
    // Settles the pending checks, then posts the work gathered since the last call, one job per
    // worker.
    void postPendingWork();
    std::shared_ptr<ProcessRecord> processRecord(const platform::endpoint_security::es_message_t& message);
    // Without mutex_: returns once the worker has run every job posted before the call.
    static void waitForWorker(SerialWorker& worker);

    bool recordExec(const platform::endpoint_security::es_message_t& message);
    void recordCreate(const platform::endpoint_security::es_event_create_t& event,
                      const platform::endpoint_security::es_message_t& message);
    // A disk image mounted under /Volumes: described now, analysed (and maybe ejected) on the
    // analysis worker, which queues its record when done.
    void handleMount(const platform::endpoint_security::es_event_mount_t& event,
                     const platform::endpoint_security::es_message_t& message);
    // On the analysis worker, without mutex_.
    void analyzeMount(const std::string& mountPath, MountEvent::MountInfo mountInfo,
                      platform::foundation::Date timestamp);
    void append(platform::foundation::Date timestamp, EventWrapper::Contents contents,
                std::vector<common::EDRLabel::Tag> labels = {});

    // What one export has read of the executables its records ran: each path's URL and
    // modification date, read once per export.
    struct ExecutableFiles {
        std::unordered_map<std::string, std::pair<platform::foundation::URL, std::optional<platform::foundation::Date>>>
            byPath;
    };
    // Outside the mutex: waits for the record's digests and Mach-O summary.
    void enrich(ProcessRecord& record, ExecutableFiles& files);
    // With mutex_ held: folds identical runs; returns the folded records.
    static std::unordered_set<const ProcessRecord*> fold(const std::vector<std::shared_ptr<ProcessRecord>>& records);

    Collaborators collaborators_;
    platform::oslog::Logger logger_{"event-manager"};

    mutable std::mutex mutex_;
    std::mutex exportMutex_;  // held for a whole export: exports never overlap
    EventCache eventCache_;
    CommandCache commandCache_;
    std::unique_ptr<ProcessStore> processStore_;
    std::vector<EventWrapperRef> events_;
    std::vector<std::shared_ptr<ProcessRecord>> processesStartedSinceLastExport_;
    bool isExportInProgress_ = false;
    std::vector<platform::endpoint_security::RetainedMessage> backloggedMessages_;
    // Work for the workers that the messages handled since the last post left: enrichment starts
    // the caches could not settle (which of the two each needs) and user ids to look up.
    struct PendingPrefetch {
        platform::foundation::URL url;
        bool hashing = false;
        bool parsing = false;
    };
    std::vector<PendingPrefetch> pendingPrefetches_;
    // Executable paths of the records created since the last post, one per record, in order.
    std::vector<std::string> pendingChecks_;
    static constexpr std::size_t kKeptPendingChecks = 256;
    std::vector<std::uint32_t> pendingLookups_;
    MessageProcessed onMessageProcessed_;
    std::optional<common::InstallerAnalyzerConfig> installerAnalyzerConfig_;

    // Last: destroyed first, so that queued background work settles while the manager lives.
    SerialWorker lookupWorker_;    // user-name lookups started by execs that the directory had not settled
    SerialWorker prefetchWorker_;  // digest and Mach-O starts for new records that the caches had not settled
    // Mount analyses, one at a time in mount order: an analysis reads a whole volume and may
    // recognise text, so mounts never start more work at once than one worker's.
    SerialWorker analysisWorker_;
};

}  // namespace tarvelon::sysext
