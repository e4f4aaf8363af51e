#include "platform/oslog/store_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/uuid.h"
#include "platform/oslog/log_store.h"

namespace tarvelon::platform::oslog {

namespace fnd = foundation;

namespace {

constexpr std::string_view kSuffix = ".jsonl";

int storeLevel(Level level) {
    switch (level) {
        case Level::debug:
            return static_cast<int>(StoreLevel::debug);
        case Level::info:
            return static_cast<int>(StoreLevel::info);
        case Level::notice:
            return static_cast<int>(StoreLevel::notice);
        case Level::error:
            return static_cast<int>(StoreLevel::error);
        case Level::fault:
            return static_cast<int>(StoreLevel::fault);
    }
    return static_cast<int>(StoreLevel::notice);
}

std::string writerTag() {
    std::string tag = fnd::makeUUIDString().substr(0, 8);
    return std::to_string(::getpid()) + "-" + tag;
}

struct StoredFile {
    std::string name;
    std::uint64_t size = 0;
    struct timespec modified {};
};

std::vector<StoredFile> listStoreFiles(int directory) {
    std::vector<StoredFile> files;
    const int listing = ::dup(directory);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        return files;
    }
    ::rewinddir(dir);  // the duplicate shares the offset that the previous listing left at the end
    while (const dirent* item = ::readdir(dir)) {
        if (!isStoreFileName(item->d_name)) continue;
        struct stat info {};
        if (::fstatat(directory, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        files.push_back(StoredFile{item->d_name, static_cast<std::uint64_t>(info.st_size), info.st_mtim});
    }
    ::closedir(dir);
    return files;
}

}  // namespace

std::string logStoreFolder() { return fnd::rootedPath("/var/db/tarvelon/log_store"); }

bool isStoreFileName(std::string_view name) {
    return name.size() > kSuffix.size() && name.front() != '.' && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

StoreSink::StoreSink(Limits limits)
    : limits_(limits),
      folder_(logStoreFolder()),
      writer_(writerTag()),
      processName_(program_invocation_short_name),
      processIdentifier_(static_cast<std::int32_t>(::getpid())) {
    try {
        fnd::createDirectories(fnd::parentPath(folder_));
    } catch (const std::exception& error) {
        throw LogStoreError("Cannot create the log store " + folder_ + ": " + error.what());
    }
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw LogStoreError("Cannot create the log store " + folder_ + ": " + std::strerror(errno));
    }
    directory_ = fnd::FileDescriptor(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory_.valid()) throw LogStoreError("Cannot open the log store " + folder_ + ": " + std::strerror(errno));
    std::lock_guard lock(mutex_);
    startNextFile();
    removeOldestFiles();
}

void StoreSink::startNextFile() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char sequence[16];
        std::snprintf(sequence, sizeof sequence, "%06u", ++sequence_);
        const std::string name = writer_ + "-" + sequence + std::string(kSuffix);
        fnd::FileDescriptor file(::openat(directory_.get(), name.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            if (errno == EEXIST) continue;
            throw LogStoreError("Cannot create a file in the log store " + folder_ + ": " + std::strerror(errno));
        }
        // The lock tells other writers' clean-ups that the file is in use. One of them may have
        // removed it between its creation and the lock: then take the next name.
        struct stat info {};
        if (::flock(file.get(), LOCK_EX) != 0 || ::fstat(file.get(), &info) != 0 || info.st_nlink == 0) continue;
        file_ = std::move(file);
        fileName_ = name;
        fileSize_ = 0;
        return;
    }
    throw LogStoreError("Cannot create a file in the log store " + folder_);
}

void StoreSink::removeOldestFiles() {
    auto files = listStoreFiles(directory_.get());
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    if (total <= limits_.maximumTotalSize) return;
    std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.name < b.name;
    });
    for (const auto& file : files) {
        if (total <= limits_.maximumTotalSize) break;
        if (file.name == fileName_) continue;
        fnd::FileDescriptor held(
            ::openat(directory_.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A file another writer still writes is locked: it stays.
        if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::unlinkat(directory_.get(), file.name.c_str(), 0) == 0) total -= file.size;
    }
}

void StoreSink::write(const Entry& entry) {
    LogStoreEntry stored;
    stored.level = storeLevel(entry.level);
    stored.subsystem = entry.subsystem;
    stored.category = entry.category;
    stored.process = processName_;
    stored.processIdentifier = processIdentifier_;
    stored.threadIdentifier = static_cast<std::uint64_t>(::gettid());
    stored.sender = processName_;
    stored.composedMessage = entry.message;
    std::lock_guard lock(mutex_);
    stored.dateNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    appendLocked(stored);
}

void StoreSink::append(const LogStoreEntry& entry) {
    std::lock_guard lock(mutex_);
    appendLocked(entry);
}

void StoreSink::appendLocked(const LogStoreEntry& entry) {
    std::string line = encodeStoreLine(entry);
    line += '\n';
    if (fileSize_ > 0 && fileSize_ + line.size() > limits_.maximumFileSize) {
        try {
            startNextFile();
            removeOldestFiles();
        } catch (const LogStoreError&) {
            // No new file: the current one grows past its limit rather than losing the entry.
        }
    }
    const auto outcome = fnd::writeFully(file_.get(), line);
    if (!outcome) {
        if (outcome.written > 0) (void)::ftruncate(file_.get(), static_cast<off_t>(fileSize_));
        return;
    }
    fileSize_ += line.size();
}

bool addStoreSink() {
    static std::mutex mutex;  // guards added
    static bool added = false;
    std::lock_guard lock(mutex);
    if (added) return true;
    try {
        addSink(std::make_shared<StoreSink>());
    } catch (const std::exception& error) {
        // Not through a logger: the store is a sink of the loggers.
        const std::string line = std::string("Logging without the log store: ") + error.what() + "\n";
        (void)fnd::writeFully(STDERR_FILENO, line);
        return false;
    }
    added = true;
    return true;
}

}  // namespace tarvelon::platform::oslog
