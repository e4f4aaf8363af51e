#include "platform/oslog/store_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Lines logged close together go out in one write: once it has work, the writer waits this long
// for more, unless a flush waits or the batch has grown to kBatchBytes.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr std::size_t kBatchBytes = 64 * 1024;

// Counts the forks of this process, in the child: a sink made before a fork has no writer thread
// in the child, which then writes its own lines itself.
std::atomic<unsigned> gForkGeneration{0};

// The sinks alive in this process, which a fork holds still: the child must not inherit a sink's
// lock held by a thread it does not have.
struct LiveSinks {
    std::mutex mutex;  // guards sinks; held across a fork
    std::vector<StoreSink*> sinks;
};

LiveSinks& liveSinks() {
    static auto* live = new LiveSinks;  // never destroyed: a fork may come during exit
    return *live;
}

// The calling thread's id, asked of the kernel once per thread (and again in a forked child, whose
// thread has an id of its own).
std::uint64_t threadIdentifier() {
    thread_local unsigned generation = 0;
    thread_local std::uint64_t identifier = 0;
    const unsigned current = gForkGeneration.load(std::memory_order_relaxed);
    if (identifier == 0 || generation != current) {
        identifier = static_cast<std::uint64_t>(::gettid());
        generation = current;
    }
    return identifier;
}

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

void StoreSink::lockAllBeforeFork() {
    auto& live = liveSinks();
    live.mutex.lock();
    for (StoreSink* sink : live.sinks) sink->mutex_.lock();
}

void StoreSink::unlockAllAfterFork() {
    auto& live = liveSinks();
    for (StoreSink* sink : live.sinks) sink->mutex_.unlock();
    live.mutex.unlock();
}

void StoreSink::unlockAllInForkedChild() {
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
    unlockAllAfterFork();
}

unsigned StoreSink::watchForks() {
    static const bool watching = [] {
        return ::pthread_atfork(lockAllBeforeFork, unlockAllAfterFork, unlockAllInForkedChild) == 0;
    }();
    (void)watching;
    return gForkGeneration.load(std::memory_order_relaxed);
}

StoreSink::StoreSink(Limits limits)
    : limits_(limits),
      folder_(logStoreFolder()),
      writer_(writerTag()),
      processName_(program_invocation_short_name),
      processIdentifier_(static_cast<std::int32_t>(::getpid())),
      forkGeneration_(watchForks()) {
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
    startNextFile();
    removeOldestFiles();
    thread_ = std::thread([this] { run(); });
    auto& live = liveSinks();
    std::lock_guard lock(live.mutex);
    live.sinks.push_back(this);
}

StoreSink::~StoreSink() {
    {
        auto& live = liveSinks();
        std::lock_guard lock(live.mutex);
        live.sinks.erase(std::remove(live.sinks.begin(), live.sinks.end(), this), live.sinks.end());
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A forked child has no writer thread to wait for.
    if (inForkedChild()) {
        thread_.detach();
    } else {
        thread_.join();
    }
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
    stored.threadIdentifier = threadIdentifier();
    stored.sender = processName_;
    stored.composedMessage = entry.message;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        stored.dateNanoseconds = nowNanoseconds();
        if (inForkedChild()) {
            writeLine(encodeStoreLine(stored) + '\n');
            return;
        }
        queueLocked(stored);
        // A writer gathering a batch takes this line with it; only an idle one needs waking.
        wake = idle_ || queued_.size() >= kBatchBytes;
    }
    if (wake) changed_.notify_one();
}

void StoreSink::append(const LogStoreEntry& entry) {
    std::unique_lock lock(mutex_);
    if (inForkedChild()) {
        writeLine(encodeStoreLine(entry) + '\n');
        return;
    }
    queueLocked(entry);
    const std::uint64_t line = linesQueued_;
    ++flushesWaiting_;
    changed_.notify_one();
    written_.wait(lock, [&] { return linesWritten_ >= line; });
    --flushesWaiting_;
}

void StoreSink::flush() {
    std::unique_lock lock(mutex_);
    if (inForkedChild()) return;  // written as logged
    const std::uint64_t last = linesQueued_;
    if (linesWritten_ >= last) return;
    ++flushesWaiting_;
    changed_.notify_one();
    written_.wait(lock, [&] { return linesWritten_ >= last; });
    --flushesWaiting_;
}

bool StoreSink::inForkedChild() const { return forkGeneration_ != gForkGeneration.load(std::memory_order_relaxed); }

void StoreSink::queueLocked(const LogStoreEntry& entry) {
    const std::size_t before = queued_.size();
    try {
        appendStoreLine(queued_, entry);
        queued_ += '\n';
    } catch (...) {
        queued_.resize(before);  // never a part of a line
        throw;
    }
    ++linesQueued_;
}

void StoreSink::run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        idle_ = false;
        if (queued_.empty()) return;  // stopping, and everything queued is written
        changed_.wait_for(lock, kGatherTime,
                          [this] { return stopping_ || flushesWaiting_ > 0 || queued_.size() >= kBatchBytes; });
        batch.clear();
        batch.swap(queued_);
        const std::uint64_t through = linesQueued_;
        writing_ = true;
        lock.unlock();
        writeLines(batch);
        lock.lock();
        writing_ = false;
        linesWritten_ = through;
        written_.notify_all();
    }
}

void StoreSink::writeLines(std::string_view lines) {
    // Runs of whole lines that fit the current file go in one write each.
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = start;
        while (end < lines.size()) {
            const std::size_t next = lines.find('\n', end) + 1;
            const std::uint64_t size = fileSize_ + (next - start);
            if (size > limits_.maximumFileSize && (end > start || fileSize_ > 0)) break;
            end = next;
        }
        if (end == start) {
            // The next line would pass the current file's limit.
            writeLine(lines.substr(start, lines.find('\n', start) + 1 - start));
            start = lines.find('\n', start) + 1;
            continue;
        }
        const std::string_view run = lines.substr(start, end - start);
        const auto outcome = fnd::writeFully(file_.get(), run);
        if (outcome) {
            fileSize_ += run.size();
        } else {
            // Keep the whole lines that went in, take back a part of one, and try the rest line by
            // line, dropping each that cannot be written.
            std::size_t kept = 0;
            if (outcome.written > 0) {
                const std::size_t lastFeed = run.rfind('\n', outcome.written - 1);
                if (lastFeed != std::string_view::npos) kept = lastFeed + 1;
            }
            if (kept != outcome.written) (void)::ftruncate(file_.get(), static_cast<off_t>(fileSize_ + kept));
            fileSize_ += kept;
            for (std::size_t line = start + kept; line < end;) {
                const std::size_t next = lines.find('\n', line) + 1;
                writeLine(lines.substr(line, next - line));
                line = next;
            }
        }
        start = end;
    }
}

void StoreSink::writeLine(std::string_view line) {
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

void StoreSink::writeQueuedForCrash() {
    // The writer thread may be writing a batch it took: its lines go before the queued ones, so
    // wait for it a little (it is not stopped by the signal), never for long.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (mutex_.try_lock()) {
            if (!writing_) {
                if (!queued_.empty()) (void)fnd::writeFully(file_.get(), queued_);
                queued_.clear();
                mutex_.unlock();
                return;
            }
            mutex_.unlock();
        }
        const struct timespec pause { 0, 1000000 };
        ::nanosleep(&pause, nullptr);
    }
}

namespace {

// The sink that a fatal signal's handler writes out, and the actions it replaced.
std::atomic<StoreSink*> gCrashSink{nullptr};
constexpr std::array<int, 6> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
struct sigaction gPreviousActions[NSIG];

void onFatalSignal(int signal, siginfo_t* info, void*) {
    if (StoreSink* sink = gCrashSink.exchange(nullptr)) sink->writeQueuedForCrash();
    ::sigaction(signal, &gPreviousActions[signal], nullptr);
    // A faulting instruction faults again when the handler returns, now into the previous action
    // with its own context; a signal that was sent (abort, kill) is sent again.
    if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

void writeQueuedLinesOnCrash(StoreSink& sink) {
    gCrashSink.store(&sink);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) ::sigaction(signal, &action, &gPreviousActions[signal]);
}

}  // namespace

bool addStoreSink() {
    static std::mutex mutex;  // guards added
    static bool added = false;
    std::lock_guard lock(mutex);
    if (added) return true;
    try {
        auto sink = std::make_shared<StoreSink>();
        addSink(sink);
        // Never removed: the registry keeps it for the life of the process.
        writeQueuedLinesOnCrash(*sink);
        // A process that ends with exit, or returns from main, writes what is queued on its way out.
        std::atexit([] { flush(); });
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
