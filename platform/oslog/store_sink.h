#pragma once

// The sink that keeps log entries in the log store on disk, which `LogStore::local()` reads back.
// The store is the folder `logStoreFolder()`; each process writes its own files, named
// "<writer>-<sequence>.jsonl" (the writer being the process id and a random tag), one JSON line
// per entry, so writers never interleave. A file that reaches the size limit is closed and the next
// one started; then the oldest files of the whole store are removed until it fits its total size,
// except the files that a live writer holds (each writer keeps its current file locked).
//
// The folder is 0700 and the files 0600: they hold what every process logs.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/file_descriptor.h"
#include "platform/oslog/log_store.h"
#include "platform/oslog/logger.h"

namespace tarvelon::platform::oslog {

// rootedPath("/var/db/tarvelon/log_store").
std::string logStoreFolder();
// True for the name of a store file ("<writer>-<sequence>.jsonl", not hidden).
bool isStoreFileName(std::string_view name);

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

    // Dated as it is written (nanoseconds, under the lock), so that each file is in time order.
    void write(const Entry& entry) override;
    // Writes an entry as it is, its date included. A line that cannot be written is dropped, and
    // taken back from the file when it went in part, so that the file holds whole lines only.
    void append(const LogStoreEntry& entry);

private:
    void appendLocked(const LogStoreEntry& entry);
    void startNextFile();
    void removeOldestFiles();

    const Limits limits_;
    const std::string folder_;
    const std::string writer_;
    const std::string processName_;
    const std::int32_t processIdentifier_;
    std::mutex mutex_;  // guards the fields below and keeps each line whole in the file
    foundation::FileDescriptor directory_;
    foundation::FileDescriptor file_;  // locked (flock) while it is this writer's current file
    std::string fileName_;
    std::uint64_t fileSize_ = 0;
    unsigned sequence_ = 0;
};

// Adds the store sink to this process once. When the store cannot be written the process logs
// without it: false, and one line on standard error.
bool addStoreSink();

}  // namespace tarvelon::platform::oslog
