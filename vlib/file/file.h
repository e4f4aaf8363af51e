#pragma once

// Every file operation of the agent side goes through these functions: each logs what it does and
// fails with one text, "unable to <operation> <path>: <cause>", where the cause is the system's
// own failure in Go's lower-case words ("no such file or directory"). The kind of the failure
// stays testable through `Error::is` (notExist, permission, exist). Paths are used exactly as the
// caller passes them.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"

namespace tarvelon::vlib::file {

namespace gostd = platform::gostd;
namespace foundation = platform::foundation;

using gostd::Error;
using gostd::Result;

// What `Open` and `Create` hand out: the descriptor, the path it was opened with, and the close
// function. `close()` runs `Close` and logs a failure at warn level; it runs by itself when the
// object goes out of scope, so every way out of the caller closes the file once.
class OpenFile {
public:
    OpenFile(foundation::FileDescriptor file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    ~OpenFile() { close(); }
    OpenFile(OpenFile&&) noexcept = default;
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            close();
            file_ = std::move(other.file_);
            path_ = std::move(other.path_);
        }
        return *this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    foundation::FileDescriptor& file() { return file_; }
    int fd() const { return file_.get(); }
    const std::string& path() const { return path_; }
    // The close function: closes once, warning when the close fails.
    void close();

private:
    foundation::FileDescriptor file_;
    std::string path_;
};

// Opens with the flags (O_CLOEXEC is always added) and the permission bits used on creation.
// Log "opening %s" (trace); failure "unable to open %s: %w".
Result<OpenFile> Open(const std::string& path, int flags, mode_t permission);
// Creates or empties the file for reading and writing, 0666 before the umask.
// Log "creating %s" (trace); failure "unable to create %s: %w".
Result<OpenFile> Create(const std::string& path);
// Closes the descriptor (always released, even when the close reports a failure).
// Log "closing %s" (trace); failure "unable to close %s: %w".
Result<void> Close(foundation::FileDescriptor& file, std::string_view path);

// The file's bytes up to `limit`; a longer file is cut at the limit without error.
// Log "reading %s" (trace); failure "unable to read %s: %w" with the read error itself.
Result<std::string> Read(const std::string& path, std::int64_t limit);
// Creates or empties the file and writes the bytes. Log "updating %s" (debug); failure
// "unable to update %s: %w".
Result<void> Write(const std::string& path, std::string_view bytes, mode_t permission);
// Creates the file if needed and appends the bytes. Log and failure as `Write`.
Result<void> Append(const std::string& path, std::string_view bytes, mode_t permission);
// Creates the folder and its missing parents; an existing folder is success.
// Log "mkdir %s" (trace); failure "unable to mkdir %s: %w".
Result<void> MkdirAll(const std::string& path, mode_t permission);
// Deletes a file or an empty folder; a missing path is success.
// Log "deleting %s" (debug); failure "unable to delete %s: %w".
Result<void> Remove(const std::string& path);
// Deletes the path and everything below it, never following a symbolic link inside the tree (a
// link is removed, not what it points at); a missing path is success. Log and failure as `Remove`.
Result<void> RemoveAll(const std::string& path);
// Log "renaming %s to %s" (debug); failure "unable to rename %s to %s: %w".
Result<void> Rename(const std::string& oldPath, const std::string& newPath);
// Sets the file's size, retrying when a signal interrupts; a missing file is success.
// Log "truncating %s" (debug); failure "unable to truncate %s: %w".
Result<void> Truncate(const std::string& path, std::int64_t size);

// The status of a path, symbolic links followed.
struct FileInfo {
    std::string name;                          // the last element of the path
    struct stat status {};                     // the platform's status, as it reported it
    std::optional<struct timespec> birthTime;  // when the file system records one

    std::int64_t size() const { return status.st_size; }
    mode_t mode() const { return status.st_mode; }
    bool isDir() const { return S_ISDIR(status.st_mode); }
    bool isRegular() const { return S_ISREG(status.st_mode); }
    gostd::Time modTime() const { return gostd::Time::fromUnix(status.st_mtim.tv_sec, status.st_mtim.tv_nsec); }
};

// Log "stat %s" (trace); failure "unable to stat %s: %w".
Result<FileInfo> Stat(const std::string& path);
// The status of an open file, logging nothing; failure: Go's path error "stat <path>: <cause>".
Result<FileInfo> StatOpenFile(const OpenFile& file);

// Go's filepath.Base and filepath.Join (which cleans the joined path).
std::string baseName(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);

// Writes every byte, retrying short writes and interrupted calls; the errno on failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace tarvelon::vlib::file
