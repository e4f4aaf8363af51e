#include "common/payloads/event_payload_file_coordinator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "common/zstd/zstd.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;
using fnd::Date;
using fnd::URL;

namespace {

constexpr std::string_view kCatalogName = "catalog.json";

// Payload files hold command lines and are read by root processes only.
constexpr mode_t kPayloadDirectoryMode = 0700;
constexpr mode_t kPayloadFileMode = 0600;

// The Content-MD5 form: base64 of the raw digest.
std::string md5Signature(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    return fnd::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// "2025-03-04T081502Z": UTC, whole seconds.
std::string fileNameTimestamp(Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The entry itself, symbolic links not followed.
bool lstatMode(const std::string& path, mode_t& mode) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

// Oldest first; equal dates by URL, so that the order is the same on every call.
bool olderFirst(const EventPayload& a, const EventPayload& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.url.absoluteString() < b.url.absoluteString();
}

// Waits for a file the worker created for a batch that failed, and removes it.
void discardCreatedFile(std::future<fnd::FileDescriptor>& created, const std::string& path) {
    try {
        created.get();
        ::unlink(path.c_str());
    } catch (const std::exception&) {
        // Never created.
    }
}

// Waits for a catalog temporary the worker created for a batch that failed; it goes with its object.
void discardReplacement(std::future<fnd::AtomicReplacement>& started) {
    try {
        started.get();
    } catch (const std::exception&) {
        // Never created.
    }
}

// The folder of a decoded path, but empty (not ".") for a bare name: a record naming a relative
// file never counts as inside the base folder, and no folder is created for it.
std::string folderOf(const std::string& path) {
    return path.find('/') == std::string::npos ? std::string() : fnd::parentPath(path);
}

}  // namespace

std::string_view EventPayloadFileCoordinator::logTypeName(LogType logType) {
    switch (logType) {
        case LogType::edr:
            return "edr";
        case LogType::siem:
            return "siem";
    }
    return "edr";
}

EventPayloadFileCoordinator::EventPayloadFileCoordinator(LogType logType, URL baseDirectory,
                                                         std::optional<Config> config, fnd::Clock clock,
                                                         fnd::UUIDSource uuids)
    : logger_(platform::oslog::defaultSubsystem(),
              std::string(logTypeName(logType)) + "-event-payload-file-coordinator"),
      baseDirectory_(std::move(baseDirectory)),
      logType_(logType),
      config_(config.value_or(Config{})),
      clock_(std::move(clock)),
      uuids_(std::move(uuids)) {}

void EventPayloadFileCoordinator::storePayload(std::string_view data, std::int64_t eventCount) {
    std::lock_guard lock(mutex_);
    performInitialSetupIfNeeded();
    ensureBaseDirectory();

    const std::string name = makePayloadFileName();
    const URL url = baseDirectory_.appendingPathComponent(name);
    const std::string path = url.path();
    // Creating a file can wait on the file system (finding a free inode) about as long as the
    // compression takes: the payload file and the catalog's temporary are created on the worker's
    // thread meanwhile.
    auto payloadCreated = worker_.perform([path] { return fnd::createFile(path, kPayloadFileMode); });
    auto catalogStarted = worker_.perform([catalog = catalogPath()] { return fnd::AtomicReplacement(catalog); });
    std::shared_ptr<const std::string> compressed;
    try {
        compressed = std::make_shared<const std::string>(ZStd::compress(data));
    } catch (...) {
        discardCreatedFile(payloadCreated, path);
        discardReplacement(catalogStarted);
        throw;
    }
    // The signature is taken on the worker's thread while the file is written here.
    auto signatureTaken = worker_.perform([compressed] { return md5Signature(*compressed); });
    fnd::FileDescriptor payloadFile;
    try {
        payloadFile = payloadCreated.get();
    } catch (...) {
        discardReplacement(catalogStarted);
        throw;
    }
    // A write that fails part-way leaves no file.
    if (const auto outcome = fnd::writeFully(payloadFile.get(), *compressed); !outcome) {
        ::unlink(path.c_str());
        discardReplacement(catalogStarted);
        throw fnd::FileError(outcome.error, "write", path);
    }
    // On its way to disk while its signature and the catalog are made. Its sync starts on the
    // worker's thread only as the catalog's temporary is written and synced here, so that the two
    // syncs overlap: started at once, it would end before the catalog's could begin, which would
    // then wait for a flush of the disk of its own.
    fnd::startWriteback(payloadFile.get());
    std::future<void> payloadSynced;
    bool payloadFailed = false;
    const auto awaitPayload = [&] {
        try {
            payloadSynced.get();
        } catch (...) {
            payloadFailed = true;
            throw;
        }
    };

    const std::string signature = signatureTaken.get();
    const auto size = static_cast<std::int64_t>(compressed->size());
    logger_.log(
        "Mediator writing file: %{public}s, compressed size: %ld bytes, event count: %ld, signature: %{public}s", name,
        size, eventCount, signature);

    EventPayload record{.url = url,
                        .eventCount = eventCount,
                        .size = size,
                        .signature = signature,
                        .isCompressed = true,
                        .createdAt = clock_()};
    uploadStatusByPayload_.insert_or_assign(record, EventPayload::UploadStatus{});
    enforceMaximumPayloadCount();
    // On disk before the catalog names it: the catalog replaces the old one only once both are.
    payloadSynced = worker_.syncAndClose(std::move(payloadFile), path);
    try {
        saveCatalog(awaitPayload, &catalogStarted);
    } catch (const std::exception& e) {
        // A payload that could not be synced has removed itself; it is not the catalog's failure.
        if (payloadFailed) {
            uploadStatusByPayload_.erase(record);
            throw;
        }
        if (payloadSynced.valid()) payloadSynced.wait();
        logger_.error("Unable to update payload catalog: %{public}@", e);
        // A file the catalog on disk does not name is deleted as extraneous at the next start: the
        // batch is taken back and the failure reported, so that the caller still holds its events.
        if (uploadStatusByPayload_.contains(record)) removePayload(record, false);
        removeFilesNoLongerCatalogued();
        throw;
    }
}

std::vector<EventPayload> EventPayloadFileCoordinator::retrievePendingUploads() {
    std::lock_guard lock(mutex_);
    performInitialSetupIfNeeded();

    std::vector<EventPayload> pending;
    for (const auto& [payload, status] : uploadStatusByPayload_) {
        if (!status.didUploadToS3 && !status.isAttemptInProgress) pending.push_back(payload);
    }
    std::sort(pending.begin(), pending.end(), olderFirst);
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(config_.maxPayloadsToUploadAtOnce, 0));
    if (pending.size() > limit) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(limit), pending.end());
    for (const auto& payload : pending) uploadStatusByPayload_.at(payload).isAttemptInProgress = true;

    logger_.info("Returning %ld pending uploads of %ld total", pending.size(), uploadStatusByPayload_.size());
    return pending;
}

void EventPayloadFileCoordinator::postprocessUploadResults(const std::vector<EventPayload>& payloads,
                                                           const std::optional<UploadResults>& results) {
    std::lock_guard lock(mutex_);
    performInitialSetupIfNeeded();

    logger_.info("Postprocessing %ld payloads with %ld upload results", payloads.size(),
                 results ? results->size() : std::size_t{0});
    for (const auto& payload : payloads) {
        const EventPayload::UploadAttempt* attempt = nullptr;
        if (results) {
            const auto found = results->find(payload);
            if (found != results->end()) attempt = &found->second;
        }
        postprocess(payload, attempt);
    }
    enforceMaximumPayloadCount();
    try {
        saveCatalog();
    } catch (const std::exception& e) {
        logger_.error("Unable to update catalog: %{public}@", e);
    }
}

std::int64_t EventPayloadFileCoordinator::takeFilesDeleted() {
    std::lock_guard lock(mutex_);
    return std::exchange(filesDeleted_, 0);
}

void EventPayloadFileCoordinator::performInitialSetupIfNeeded() {
    if (hasPerformedInitialSetup_) return;
    logger_.log("Reading payload catalog for initial setup");
    try {
        loadCatalog();
    } catch (const std::exception& e) {
        logger_.error("Failed to read payload catalog: %{public}@", e);
    }
    // Not retried: a folder that could not be read stays as it is until the next start.
    hasPerformedInitialSetup_ = true;
    removeFilesNoLongerCatalogued();
}

void EventPayloadFileCoordinator::loadCatalog() {
    ensureBaseDirectory();
    const URL catalogURL = baseDirectory_.appendingPathComponent(kCatalogName);
    logger_.log("Reading saved payloads from %{public}s if present", catalogURL.absoluteString());

    // Root reads this file: never through a link or from a FIFO or device put in its place.
    const std::string path = catalogURL.path();
    mode_t mode = 0;
    if (lstatMode(path, mode) && !S_ISREG(mode)) throw fnd::FileError(S_ISLNK(mode) ? ELOOP : EINVAL, "read", path);
    const auto records = fnd::decodeJSON<std::vector<EventPayload>>(fnd::readFile(path));
    logger_.log("Read %ld saved payloads from disk", records.size());

    const auto kept = restorePayloads(records);
    uploadStatusByPayload_.clear();
    for (const auto& record : kept) uploadStatusByPayload_.insert_or_assign(record, EventPayload::UploadStatus{});
    enforceMaximumPayloadCount();

    logger_.log("Recovered %ld relevant payloads after pruning", uploadStatusByPayload_.size());
    if (uploadStatusByPayload_.size() != records.size()) {
        try {
            saveCatalog();
        } catch (const std::exception& e) {
            logger_.error("Unable to update payload catalog: %{public}@", e);
        }
    }
}

std::vector<EventPayload> EventPayloadFileCoordinator::restorePayloads(const std::vector<EventPayload>& records) {
    // Keyed by resolved location, so that a folder reached through a linked parent still matches.
    std::unordered_map<std::string, const EventPayload*> recordByLocation;
    for (const auto& record : records) {
        if (record.url.isFileURL())
            recordByLocation.insert_or_assign(fnd::resolvingSymlinks(record.url.path()), &record);
    }
    const Date now = clock_();
    logger_.info("Checking files in payload directory");

    const std::string base = baseDirectory_.path();
    mode_t baseMode = 0;
    // Every entry below is deleted unless catalogued: never list a folder that a link put in our place.
    if (lstatMode(base, baseMode) && S_ISLNK(baseMode)) throw fnd::FileError(ELOOP, "list", base);

    std::vector<EventPayload> kept;
    for (const auto& name : fnd::listDirectory(base)) {
        if (name == kCatalogName) continue;
        const std::string entryPath = (base == "/" ? "" : base) + "/" + name;
        const URL entryURL = baseDirectory_.appendingPathComponent(name);

        // Payloads are plain files; a symbolic link is never followed to what it names.
        const EventPayload* record = nullptr;
        mode_t mode = 0;
        if (lstatMode(entryPath, mode) && S_ISREG(mode)) {
            const auto found = recordByLocation.find(fnd::resolvingSymlinks(entryPath));
            if (found != recordByLocation.end()) record = found->second;
        }
        if (record != nullptr && now.timeIntervalSince(record->createdAt) <= config_.maxSavedPayloadAge) {
            logger_.info("Restoring payload for URL: %{public}s", entryURL.absoluteString());
            kept.push_back(*record);
            continue;
        }
        logger_.info("Removing extraneous or outdated file in payload directory: %{public}s",
                     entryURL.absoluteString());
        if (record != nullptr) {
            // Catalogued: it goes once the catalog without it is saved.
            pendingRemovals_.push_back(Removal{entryPath, entryURL.absoluteString()});
            continue;
        }
        try {
            fnd::removeItem(entryPath);
        } catch (const std::exception& e) {
            logger_.error("Unable to delete file at %{public}s: %@", entryURL.absoluteString(), e);
        }
    }
    return kept;
}

void EventPayloadFileCoordinator::postprocess(const EventPayload& payload, const EventPayload::UploadAttempt* attempt) {
    const auto found = uploadStatusByPayload_.find(payload);
    if (found == uploadStatusByPayload_.end()) return;
    EventPayload::UploadStatus& status = found->second;
    status.isAttemptInProgress = false;
    if (attempt == nullptr) return;

    const std::string name = payload.url.lastPathComponent();
    logger_.info("Postprocess payload: %{public}s, upload result was %{public}s", name, attempt->description());
    status.apply(*attempt);
    if (status.didUploadToS3) {
        removePayload(payload, false);
        return;
    }
    if (status.failureCount <= config_.maxAllowedUploadFailures) return;
    logger_.error("Event payload %{public}s failed too many times, removing", name);
    removePayload(payload, true);
}

bool EventPayloadFileCoordinator::enforceMaximumPayloadCount() {
    const auto count = static_cast<std::int64_t>(uploadStatusByPayload_.size());
    const std::int64_t excess = count - config_.maxPayloadsToStore;
    if (excess < 1) return false;
    logger_.log("Will remove %ld payloads to stay below maximum of %ld", excess, config_.maxPayloadsToStore);
    const auto oldest = recordsOldestFirst();
    for (std::int64_t i = 0; i < std::min(excess, count); ++i) removePayload(oldest[static_cast<std::size_t>(i)], true);
    return true;
}

void EventPayloadFileCoordinator::removePayload(const EventPayload& payload, bool countIt) {
    uploadStatusByPayload_.erase(payload);

    // Only a file directly inside our own folder is ever deleted; a record naming anything else
    // (another folder, "..", a non-file URL) leaves the catalog and nothing more.
    if (!payload.url.isFileURL()) return;
    const std::string path = payload.url.path();
    const std::string name = fnd::lastPathComponent(path);
    if (folderOf(path) != baseDirectory_.path() || name.empty() || name == "." || name == ".." || name == "/") {
        return;
    }
    logger_.info("Removing payload at %{public}s", path);
    pendingRemovals_.push_back(Removal{path, {}});
    if (countIt) ++filesDeleted_;
}

std::vector<fnd::FileDescriptor> EventPayloadFileCoordinator::removeFilesNoLongerCatalogued() {
    std::vector<fnd::FileDescriptor> held;
    for (const Removal& removal : std::exchange(pendingRemovals_, {})) {
        try {
            // Held (O_PATH: nothing is opened for reading, a link is not followed) while its name
            // goes, so that the file's blocks are given back as the descriptor closes, which can
            // take far longer than the removal itself.
            fnd::FileDescriptor entry(::open(removal.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            fnd::removeItem(removal.path);  // the entry itself: a link is removed, never followed
            if (entry.valid()) held.push_back(std::move(entry));
        } catch (const std::exception& e) {
            if (removal.restoredURL.empty()) {
                logger_.error("Error removing payload: %{public}@", e);
            } else {
                logger_.error("Unable to delete file at %{public}s: %@", removal.restoredURL, e);
            }
        }
    }
    return held;
}

void EventPayloadFileCoordinator::saveCatalog(const std::function<void()>& beforeReplacing,
                                              std::future<fnd::AtomicReplacement>* started) {
    // The catalog replaced is held while the new one takes its name, for the same reason as a
    // payload removed: its blocks are given back on the worker's thread.
    fnd::FileDescriptor replaced(::open(catalogPath().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    try {
        fnd::AtomicReplacement replacement = started ? started->get() : fnd::AtomicReplacement(catalogPath());
        replacement.commit(fnd::encodeJSON(recordsOldestFirst()), kPayloadFileMode,
                           {.beforeReplacing = beforeReplacing,
                            .syncFolder = false,
                            .removeStaleTemporaries = !hasRemovedStaleTemporaries_});
    } catch (...) {
        // The catalog on disk still names them. Kept, they would be handed out again after a
        // restart (an uploaded batch a second time); gone, their records are dropped at the next
        // start, which restores only payloads whose files it finds.
        removeFilesNoLongerCatalogued();
        throw;
    }
    hasRemovedStaleTemporaries_ = true;
    auto released = std::make_shared<std::vector<fnd::FileDescriptor>>(removeFilesNoLongerCatalogued());
    released->push_back(std::move(replaced));
    // The rename and the removals reach the disk while the caller goes on; one such sync is
    // outstanding at most.
    if (folderSynced_.valid()) folderSynced_.wait();
    folderSynced_ = worker_.perform([released, folder = baseDirectory_.path()] {
        released->clear();
        fnd::FileDescriptor folderFile(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFile.valid()) ::fsync(folderFile.get());
    });
    logger_.log("Updated payload catalog");
}

std::string EventPayloadFileCoordinator::makePayloadFileName() {
    return "events_" + fileNameTimestamp(clock_()) + "_" + uuids_() + ".json.zst";
}

void EventPayloadFileCoordinator::ensureBaseDirectory() {
    const std::string path = baseDirectory_.path();
    if (fnd::fileExists(path)) return;
    const std::string parent = folderOf(path);
    if (!parent.empty() && parent != path) fnd::createDirectories(parent);
    fnd::createDirectories(path, kPayloadDirectoryMode);
}

std::vector<EventPayload> EventPayloadFileCoordinator::recordsOldestFirst() const {
    std::vector<EventPayload> records;
    records.reserve(uploadStatusByPayload_.size());
    for (const auto& entry : uploadStatusByPayload_) records.push_back(entry.first);
    std::sort(records.begin(), records.end(), olderFirst);
    return records;
}

std::string EventPayloadFileCoordinator::catalogPath() const {
    return baseDirectory_.appendingPathComponent(kCatalogName).path();
}

}  // namespace tarvelon::common
