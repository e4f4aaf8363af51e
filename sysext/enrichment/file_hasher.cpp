#include "sysext/enrichment/file_hasher.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/oslog/logger.h"
#include "sysext/enrichment/enrichment_file.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

namespace {

const platform::oslog::Logger& logger() {
    static const platform::oslog::Logger instance("file-hasher");
    return instance;
}

// The two algorithms, fetched once for the process: a fetch per file would look them up again in
// the provider tables every time.
struct Algorithms {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
};

const Algorithms& algorithms() {
    static const auto* const instance = new Algorithms();
    return *instance;
}

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
};

}  // namespace

const char* FileHasher::description(HashError error) {
    switch (error) {
        case HashError::unableToGetModificationDate:
            return "unableToGetModificationDate";
        case HashError::unableToOpenFile:
            return "unableToOpenFile";
        case HashError::unableToReadFile:
            return "unableToReadFile";
    }
    return "unknown";
}

FileHasher& FileHasher::shared() {
    static auto* const hasher = new FileHasher();
    return *hasher;
}

FileHasher::FileHasher(std::shared_ptr<WorkQueue> queue) : queue_(std::move(queue)) {}

FileHasher::~FileHasher() {
    // Jobs refer to this hasher: a worker of our own settles the queued ones (as cancelled) now.
    queue_.reset();
}

std::optional<fnd::Date> FileHasher::modificationDate(const fnd::URL& url) const {
    const auto path = url.path();
    auto date = fileModificationDate(path);
    if (!date) logger().error("Could not get attributes for file %{public}s", path);
    return date;
}

bool FileHasher::isValid(const HashRecord& record) const {
    const auto now = modificationDate(record.url);
    return now && record.lastModified >= *now;
}

bool FileHasher::isValidAt(const HashRecord& record, const std::optional<fnd::Date>& now) const {
    if (!now) logger().error("Could not get attributes for file %{public}s", record.url.path());
    return now && record.lastModified >= *now;
}

bool FileHasher::startHashingFromCache(const fnd::URL& url, const std::optional<fnd::Date>& modified) {
    if (!modified) return false;
    const auto cached = hashesByPath_.get(url);
    if (!cached || (*cached)->lastModified < *modified) return false;
    // The path is decoded for the line only: this runs for every new process.
    if (platform::oslog::isEnabled(platform::oslog::Level::debug)) {
        logger().debug("Found existing hash record for %{public}s", url.path());
    }
    return true;
}

void FileHasher::startHashing(const fnd::URL& url) {
    const auto path = url.path();
    if (const auto cached = hashesByPath_.get(url); cached && isValid(**cached)) {
        logger().debug("Found existing hash record for %{public}s", path);
        return;
    }
    std::lock_guard lock(mutex_);
    if (tasksByURL_.contains(url)) {
        logger().debug("Task already in progress for hashing %{public}s", path);
        return;
    }
    auto promise = std::make_shared<std::promise<Outcome>>();
    tasksByURL_.emplace(url, promise->get_future().share());
    queue_->post([this, url, promise](std::stop_token stop) {
        Outcome outcome;
        try {
            outcome = hashFile(url, stop);
        } catch (const std::exception& error) {
            logger().error("unable to hash %{public}s: %{public}s", url.path(), error.what());
            outcome = HashError::unableToReadFile;
        }
        promise->set_value(outcome);
    });
}

FileHasher::Outcome FileHasher::hashFile(const fnd::URL& url, std::stop_token stop) {
    const auto path = url.path();
    const auto lastModified = modificationDate(url);
    if (!lastModified) {
        logger().error("unable to get lastModified date for %{public}s", path);
        return HashError::unableToGetModificationDate;
    }
    const auto file = openRegularFile(path);
    if (!file.valid()) {
        logger().error("unable to open file stream for %{public}s", path);
        return HashError::unableToOpenFile;
    }
    logger().debug("Beginning hash calculation for %{public}s", path);

    const auto& md = algorithms();
    DigestContext sha256;
    DigestContext sha1;
    if (md.sha256 == nullptr || md.sha1 == nullptr || sha256.context == nullptr || sha1.context == nullptr ||
        EVP_DigestInit_ex2(sha256.context, md.sha256, nullptr) != 1 ||
        EVP_DigestInit_ex2(sha1.context, md.sha1, nullptr) != 1) {
        throw std::runtime_error("digest set-up failed");
    }

    std::vector<unsigned char> buffer(kReadSize);
    std::int64_t byteCount = 0;
    for (;;) {
        if (stop.stop_requested()) {
            logger().error("Task for %{public}s was cancelled, returning", path);
            return std::nullopt;
        }
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            logger().error("unable to read file stream for %{public}s", path);
            return HashError::unableToReadFile;
        }
        if (n == 0) break;
        byteCount += n;
        EVP_DigestUpdate(sha256.context, buffer.data(), static_cast<std::size_t>(n));
        EVP_DigestUpdate(sha1.context, buffer.data(), static_cast<std::size_t>(n));
    }

    Digests digests;
    EVP_DigestFinal_ex(sha256.context, digests.sha256.data(), nullptr);
    EVP_DigestFinal_ex(sha1.context, digests.sha1.data(), nullptr);
    logger().debug("Successfully computed digests for %{public}s (%ld bytes)", path, static_cast<long>(byteCount));
    setCompletedRecord(std::make_shared<const HashRecord>(HashRecord{url, digests, *lastModified, byteCount}));
    return std::nullopt;
}

void FileHasher::setCompletedRecord(std::shared_ptr<const HashRecord> record) {
    logger().debug("Setting completed hash record for %{public}s", record->url.path());
    const auto url = record->url;
    hashesByPath_.set(url, std::move(record));
    std::lock_guard lock(mutex_);
    tasksByURL_.erase(url);
}

namespace {

std::shared_ptr<const FileHasher::Digests> digestsOf(const std::shared_ptr<const FileHasher::HashRecord>& record) {
    return std::shared_ptr<const FileHasher::Digests>(record, &record->digests);
}

std::optional<FileHasher::Digests> copied(const std::shared_ptr<const FileHasher::Digests>& digests) {
    if (!digests) return std::nullopt;
    return *digests;
}

}  // namespace

std::optional<FileHasher::Digests> FileHasher::digests(const fnd::URL& url) {
    return copied(collectDigests(url, nullptr));
}

std::optional<FileHasher::Digests> FileHasher::digests(const fnd::URL& url, const std::optional<fnd::Date>& modified) {
    return copied(collectDigests(url, &modified));
}

std::shared_ptr<const FileHasher::Digests> FileHasher::sharedDigests(const fnd::URL& url,
                                                                     const std::optional<fnd::Date>& modified) {
    return collectDigests(url, &modified);
}

std::shared_ptr<const FileHasher::Digests> FileHasher::collectDigests(const fnd::URL& url,
                                                                      const std::optional<fnd::Date>* modified) {
    const auto valid = [&](const HashRecord& record) {
        return modified ? isValidAt(record, *modified) : isValid(record);
    };
    if (const auto cached = hashesByPath_.get(url); cached && valid(**cached)) {
        // The path is decoded for the line only: this runs for every exported process.
        if (platform::oslog::isEnabled(platform::oslog::Level::debug)) {
            logger().debug("Got existing hash record for %{public}s", url.path());
        }
        return digestsOf(*cached);
    }
    const auto path = url.path();
    std::shared_future<Outcome> job;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = tasksByURL_.find(url); found != tasksByURL_.end()) job = found->second;
    }
    if (!job.valid()) {
        // The job may have finished between the cache lookup and this one: it stores the record
        // before it unregisters.
        if (const auto cached = hashesByPath_.get(url); cached && valid(**cached)) return digestsOf(*cached);
        logger().error("No hash record OR task found for %{public}s", path);
        return nullptr;
    }
    const Outcome outcome = job.get();  // waits without holding the lock: other calls go on
    if (!outcome) {
        const auto record = hashesByPath_.get(url);
        {
            std::lock_guard lock(mutex_);
            tasksByURL_.erase(url);
        }
        if (!record) return nullptr;
        return digestsOf(*record);
    }
    {
        std::lock_guard lock(mutex_);
        tasksByURL_.erase(url);
    }
    logger().error("Unable to retrieve digest for file %{public}s: %{public}@", path, description(*outcome));
    return nullptr;
}

}  // namespace tarvelon::sysext
