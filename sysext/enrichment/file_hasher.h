#pragma once

// SHA-256 and SHA-1 of the executables of tracked processes. Hashing is started when a process
// record is created and collected when the record is exported; a result is reused while the file's
// modification date shows it unchanged, and a job in progress is shared by everyone who asks for
// the same file. Reading a result never starts hashing.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "platform/foundation/bounded_cache.h"
#include "platform/foundation/date.h"
#include "platform/foundation/url.h"
#include "sysext/enrichment/serial_worker.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext {

class FileHasher {
public:
    static constexpr std::size_t kCacheCountLimit = 1000;
    // Bytes asked of each read.
    static constexpr std::size_t kReadSize = 64 * 1024;

    using Digests = ProcessRecord::Digests;

    enum class HashError {
        unableToGetModificationDate,
        unableToOpenFile,
        // A read failed in the middle of the file: digests of part of a file would pass for the
        // file's own, so there is no record.
        unableToReadFile,
    };
    // The case's own name.
    static const char* description(HashError error);

    struct HashRecord {
        platform::foundation::URL url;
        Digests digests;
        platform::foundation::Date lastModified;  // read before the first byte
        std::int64_t fileSize = 0;                // bytes read and hashed
    };

    // The process-wide hasher with a worker thread of its own; created on first use, never
    // destroyed.
    static FileHasher& shared();

    // Jobs run on `queue`, one at a time.
    explicit FileHasher(std::shared_ptr<WorkQueue> queue = std::make_shared<SerialWorker>());
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // Registers a hashing job for the file unless a valid record is cached or a job (running,
    // failed or cancelled and not yet collected) is registered. Never waits for the job.
    void startHashing(const platform::foundation::URL& url);
    // What `startHashing` does when a valid record is cached, given the file's modification date as
    // just read (none: unreadable): true, and nothing else is needed. False, with nothing done or
    // logged, in every other case: `startHashing` decides then. Lets a caller settle the common
    // case at once and hand only the rest to a worker.
    bool startHashingFromCache(const platform::foundation::URL& url,
                               const std::optional<platform::foundation::Date>& modified);
    // The digests of a valid cached record at once; else the outcome of the registered job once it
    // has ended (collecting its registration); else none.
    std::optional<Digests> digests(const platform::foundation::URL& url);
    // The same, a cached record judged by `modified` (the file's modification date as the caller
    // read it; none: unreadable, which is logged as a read here would be) instead of a read of its
    // own: an export asks for many records of one executable.
    std::optional<Digests> digests(const platform::foundation::URL& url,
                                   const std::optional<platform::foundation::Date>& modified);
    // That outcome shared with the cached record rather than copied (null for none): every
    // process of one executable holds the one copy.
    std::shared_ptr<const Digests> sharedDigests(const platform::foundation::URL& url,
                                                 const std::optional<platform::foundation::Date>& modified);

    platform::foundation::BoundedCache<platform::foundation::URL, std::shared_ptr<const HashRecord>>& cache() {
        return hashesByPath_;
    }

private:
    using Outcome = std::optional<HashError>;  // none: the job succeeded

    std::optional<platform::foundation::Date> modificationDate(const platform::foundation::URL& url) const;
    bool isValid(const HashRecord& record) const;
    // Judged by a modification date read before (none: unreadable, logged as modificationDate logs).
    bool isValidAt(const HashRecord& record, const std::optional<platform::foundation::Date>& now) const;
    std::shared_ptr<const Digests> collectDigests(const platform::foundation::URL& url,
                                                  const std::optional<platform::foundation::Date>* modified);
    Outcome hashFile(const platform::foundation::URL& url, std::stop_token stop);
    void setCompletedRecord(std::shared_ptr<const HashRecord> record);

    std::mutex mutex_;  // guards tasksByURL_
    std::unordered_map<platform::foundation::URL, std::shared_future<Outcome>> tasksByURL_;
    platform::foundation::BoundedCache<platform::foundation::URL, std::shared_ptr<const HashRecord>> hashesByPath_{
        kCacheCountLimit};
    // Last: destroyed first, so that jobs still queued settle while the rest of the hasher lives.
    std::shared_ptr<WorkQueue> queue_;
};

}  // namespace tarvelon::sysext
