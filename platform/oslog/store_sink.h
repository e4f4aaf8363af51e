#pragma once

// The sink that keeps log entries in the log store on disk, which `LogStore::local()` reads back.
// The store is the folder `logStoreFolder()`; each process writes its own files, named
// "<writer>-<sequence>.jsonl" (the writer being the process id and a random tag), one JSON line
// per entry, so writers never interleave. A file that reaches the size limit is closed and the next
// one started; then the oldest files of the whole store are removed until it fits its total size,
// except the files that a live writer holds (each writer keeps its current file locked).
//
// The folder is 0700 and the files 0600: they hold what every process logs.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/foundation/file_descriptor.h"
#include "platform/oslog/log_store.h"
#include "platform/oslog/logger.h"

namespace tarvelon::platform::oslog {

// rootedPath("/var/db/tarvelon/log_store").
std::string logStoreFolder();
// True for the name of a store file ("<writer>-<sequence>.jsonl", not hidden).
bool isStoreFileName(std::string_view name);

// A caller's entry is encoded and queued, and the sink's own thread writes what is queued, in order,
// many lines at a time: a logging thread never waits on the disk. `flush()` waits until everything
// queued is in the file; a process that ends with `exit` or returns from `main` is flushed on the
// way out, and one that ends with `_exit` flushes first (oslog::flush()). The sink added with
// `addStoreSink` also writes what is queued when the process crashes (a fatal signal), before the
// signal goes on as it would have; a process killed outright (SIGKILL) loses what was queued and
// not yet written, at most the last few milliseconds of its lines.
class StoreSink : public Sink {
public:
    struct Limits {
        std::uint64_t maximumFileSize = 8 * 1024 * 1024;
        std::uint64_t maximumTotalSize = 64 * 1024 * 1024;
    };

    // Creates the folder when missing and this writer's first file. Throws LogStoreError when the
    // store cannot be written.
    explicit StoreSink(Limits limits);
    StoreSink() : StoreSink(Limits{}) {}
    // Writes what is queued first.
    ~StoreSink() override;
    StoreSink(const StoreSink&) = delete;
    StoreSink& operator=(const StoreSink&) = delete;

    // Dated as it is queued (nanoseconds, under the lock), so that each file is in time order.
    void write(const Entry& entry) override;
    // Writes an entry as it is, its date included, after everything queued before it, and returns
    // once it is in the file. A line that cannot be written is dropped, and taken back from the file
    // when it went in part, so that the file holds whole lines only.
    void append(const LogStoreEntry& entry);
    // Returns once everything queued so far is in the file.
    void flush() override;

    // For the crash path: writes what is queued with plain writes and no waiting on other threads
    // (the writer thread's batch in progress is left to it). Safe in a signal handler.
    void writeQueuedForCrash();

private:
    // pthread_atfork's handlers: every sink's lock is held across a fork, so that the child finds
    // them free. `watchForks` installs them once and gives the forks counted so far.
    static void lockAllBeforeFork();
    static void unlockAllAfterFork();
    static void unlockAllInForkedChild();
    static unsigned watchForks();
    // A child forked after this sink was made, which has no writer thread.
    bool inForkedChild() const;
    void queueLocked(const LogStoreEntry& entry);
    void run();
    // Writes whole lines, starting the next file where one would pass its size limit. On the writer
    // thread, or on the caller's thread in a forked child (which has no writer thread).
    void writeLines(std::string_view lines);
    void writeLine(std::string_view line);
    void startNextFile();
    void removeOldestFiles();

    const Limits limits_;
    const std::string folder_;
    const std::string writer_;
    const std::string processName_;
    const std::int32_t processIdentifier_;
    const unsigned forkGeneration_;
    std::mutex mutex_;  // guards queued_ and the counters and flags below; held across a fork
    std::condition_variable changed_;
    std::condition_variable written_;
    std::string queued_;              // whole lines, each ending with a line feed
    std::uint64_t linesQueued_ = 0;   // every line queued since the start
    std::uint64_t linesWritten_ = 0;  // every line the writer has handled (written or dropped)
    std::size_t flushesWaiting_ = 0;
    bool idle_ = false;     // the writer thread waits for lines
    bool writing_ = false;  // the writer thread is writing a batch it took
    bool stopping_ = false;
    // The file and its state belong to the writer thread once it runs (the constructor sets them
    // up before; a forked child, or the crash path with the writer idle, uses them under the lock).
    foundation::FileDescriptor directory_;
    foundation::FileDescriptor file_;  // locked (flock) while it is this writer's current file
    std::string fileName_;
    std::uint64_t fileSize_ = 0;
    unsigned sequence_ = 0;
    std::thread thread_;
};

// Adds the store sink to this process once, with the crash path above. When the store cannot be
// written the process logs without it: false, and one line on standard error.
bool addStoreSink();

}  // namespace tarvelon::platform::oslog
