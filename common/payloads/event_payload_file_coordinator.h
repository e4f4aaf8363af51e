#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/payloads/event_payload.h"
#include "platform/foundation/date.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/file_worker.h"
#include "platform/foundation/url.h"
#include "platform/foundation/uuid.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

// The payload store: owns one folder of zstd-compressed event batches and their catalog,
// "catalog.json". It writes each batch its process produces, hands pending batches out for upload
// oldest first, settles them with the upload results, and prunes by count, by age at start and by
// repeated failure. One store per producing process and kind of log; only the owning store ever
// deletes a payload file (the uploader reads them by path).
//
// A serialised component: each public operation runs alone to its end. Its work is local file I/O
// in its own folder, which is what keeps the catalog and the folder in step.
class EventPayloadFileCoordinator {
public:
    enum class LogType { edr, siem };

    struct Config {
        // A payload whose failure count exceeds this is deleted.
        std::int64_t maxAllowedUploadFailures = 5;
        // Most payloads kept; beyond it the oldest are deleted, in progress or not.
        std::int64_t maxPayloadsToStore = 50;
        std::int64_t maxPayloadsToUploadAtOnce = 25;
        // Seconds: the oldest age at which a payload survives a restart.
        double maxSavedPayloadAge = 3600;
    };

    // Touches no file: the folder is read and restored at the first operation.
    EventPayloadFileCoordinator(LogType logType, platform::foundation::URL baseDirectory,
                                std::optional<Config> config = std::nullopt,
                                platform::foundation::Clock clock = platform::foundation::systemClock(),
                                platform::foundation::UUIDSource uuids = platform::foundation::randomUUIDSource());

    EventPayloadFileCoordinator(const EventPayloadFileCoordinator&) = delete;
    EventPayloadFileCoordinator& operator=(const EventPayloadFileCoordinator&) = delete;

    // Compresses the batch into a new payload file, syncs it to disk and catalogues it. Throws the
    // error of creating the folder (FileError), of compression (ZStdError), of writing the file or
    // of saving the catalog; nothing is catalogued then and no new file is left.
    void storePayload(std::string_view data, std::int64_t eventCount);

    // Pending payloads, oldest first, at most the per-cycle limit; each is marked in progress until
    // postprocessUploadResults names it. Never throws: failures are logged.
    std::vector<EventPayload> retrievePendingUploads();

    // Settles the payloads handed out with their results (absent: none came back, all stay
    // pending). Never throws: failures are logged.
    void postprocessUploadResults(const std::vector<EventPayload>& payloads,
                                  const std::optional<UploadResults>& results);

    // Payloads deleted for the failure or count limit since the last call; the counter restarts at 0.
    std::int64_t takeFilesDeleted();

    static std::string_view logTypeName(LogType logType);

private:
    void performInitialSetupIfNeeded();
    void loadCatalog();
    std::vector<EventPayload> restorePayloads(const std::vector<EventPayload>& records);
    void postprocess(const EventPayload& payload, const EventPayload::UploadAttempt* attempt);
    bool enforceMaximumPayloadCount();
    void removePayload(const EventPayload& payload, bool countIt);
    // Removes the files decided on; returns them held open (see the definition), for the caller to
    // let go of when it suits, or at once.
    std::vector<platform::foundation::FileDescriptor> removeFilesNoLongerCatalogued();
    // Writes the catalog through the replacement the worker started, or a new one; `beforeReplacing`
    // runs once it is on disk.
    void saveCatalog(const std::function<void()>& beforeReplacing = {},
                     std::future<platform::foundation::AtomicReplacement>* started = nullptr);
    std::string makePayloadFileName();
    void ensureBaseDirectory();
    std::vector<EventPayload> recordsOldestFirst() const;
    std::string catalogPath() const;

    platform::oslog::Logger logger_;
    platform::foundation::URL baseDirectory_;
    [[maybe_unused]] LogType logType_;
    Config config_;
    platform::foundation::Clock clock_;
    platform::foundation::UUIDSource uuids_;

    // A file the catalog no longer names, removed once the catalog without it is in place, so that
    // a kill in between leaves an uncatalogued file (which the next start removes) and never a
    // catalogued payload without its file. `restoredURL` is set for a file found at start.
    struct Removal {
        std::string path;
        std::string restoredURL;
    };

    // Guards the fields below and the payload folder with its catalog: every public operation holds
    // it to its end, and the private helpers above run with it held.
    std::mutex mutex_;
    std::unordered_map<EventPayload, EventPayload::UploadStatus> uploadStatusByPayload_;
    std::vector<Removal> pendingRemovals_;
    bool hasPerformedInitialSetup_ = false;
    // Whether a catalog save has removed the temporaries that killed saves left; later saves skip
    // the search, as this store is the catalog's only writer.
    bool hasRemovedStaleTemporaries_ = false;
    std::int64_t filesDeleted_ = 0;
    // The sync of the folder after the last catalog rename: at most one is outstanding.
    std::future<void> folderSynced_;
    // Creates and syncs payload files and syncs the folder; destroyed first, so its work ends before
    // anything else goes.
    platform::foundation::FileWorker worker_;
};

}  // namespace tarvelon::common
