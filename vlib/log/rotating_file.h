#pragma once

// The size-rotating log file the executables log into. A file that exists is appended to; a new
// one is created with mode 0600. When the next line would make the file larger than the limit,
// the file is moved aside as <base>-<UTC time>.<ext> ("TarvelonAgent-2026-12-15T19-32-30.123.log")
// and a fresh file started. Backups are gzip-compressed to "<backup>.gz" on a background thread,
// and only the newest `maxBackups` are kept. The agent's log scrubbing relies on these names: every
// file of the folder ending in ".log" or ".log.gz" is a log file.
//
// Several processes may write and rotate one file at once, and none loses a line to another: a
// rotation never replaces an existing backup (a taken millisecond moves the name on by one), and a
// writer appends under the file's shared lock while the compression of a backup holds it
// exclusively (see compressBackup).

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/foundation/date.h"
#include "platform/foundation/file_descriptor.h"
#include "vlib/log/writer.h"

namespace tarvelon::vlib::log {

struct RotationSettings {
    std::int64_t maxSize = 5 * 1024 * 1024;
    int maxBackups = 3;
    bool compress = true;
    // The time of backup names; null: the system clock.
    platform::foundation::Clock clock;
};

class RotatingFileWriter : public WriteCloser {
public:
    explicit RotatingFileWriter(std::string filename, RotationSettings settings = {});
    // Closes the file and waits until the background compression and clean-up are done.
    ~RotatingFileWriter() override;
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    // Writes the line whole, rotating first when it would not fit. A line larger than the limit is
    // refused with "write length %d exceeds maximum file size %d".
    gostd::Result<std::size_t> Write(std::string_view bytes) override;
    // Closes the file; the next write opens it again.
    gostd::Result<void> Close() override;

    const std::string& filename() const { return filename_; }

    // The backup name for a rotation at `unixMilliseconds`.
    std::string backupName(std::int64_t unixMilliseconds) const;

private:
    gostd::Result<void> openExistingOrNew(std::size_t writeLength);
    gostd::Result<void> openNew();
    gostd::Result<void> rotate();
    // Renames the file at the path to a backup name not taken yet, from `unixMilliseconds` on.
    gostd::Result<void> moveAside(std::int64_t unixMilliseconds);
    // Makes the open file the current one, with its size and identity.
    void adopt(platform::foundation::FileDescriptor file);
    void closeFile();
    void requestMaintenance();
    void maintenanceLoop();
    void removeAndCompressBackups();
    // Compresses the backup with that name and timestamp; false when it was left as it is.
    bool compressBackup(const std::string& name, std::string_view stamp) const;

    const std::string filename_;
    const RotationSettings settings_;
    std::string directory_;
    std::string prefix_;     // base name without extension, and "-"
    std::string extension_;  // ".log"

    std::mutex mutex_;  // guards the open file and what is known of it, below
    platform::foundation::FileDescriptor file_;
    std::int64_t size_ = 0;
    // The identity of the open file, to notice when the path names another one.
    dev_t device_ = 0;
    ino_t inode_ = 0;

    std::mutex maintenanceMutex_;
    std::condition_variable maintenanceWake_;
    bool maintenancePending_ = false;
    bool stopping_ = false;
    std::thread maintenance_;
};

}  // namespace tarvelon::vlib::log
