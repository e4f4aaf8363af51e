#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/foundation/file_descriptor.h"

namespace tarvelon::platform::foundation {

// A failed file operation: the errno as its code, the operation and the path in its text.
class FileError : public std::system_error {
public:
    FileError(int error, std::string operation, std::string path);
    const std::string& path() const { return path_; }
    int errorNumber() const { return code().value(); }

private:
    std::string path_;
};

// The folder part of a path: everything before its last "/"; "." for a bare name, "/" for a child
// of the root. Works on the text alone (no trailing-slash trimming, no link resolution).
std::string parentPath(const std::string& path);

// What writeFully did: how many bytes were written, and the errno of the write that failed (0 when
// every byte was written).
struct WriteOutcome {
    std::size_t written = 0;
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

// Writes every byte to the descriptor, retrying after an interruption (EINTR) and after a short
// write; stops at the first other failure. The one write loop of the tree: use it wherever bytes
// must all reach a file, a pipe or a socket. Safe in a signal handler (it only calls write).
WriteOutcome writeFully(int fd, std::string_view bytes);

// True when any file-system object exists at the path (symbolic links followed, as the platform's
// existence test does).
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// Reads a whole file with POSIX calls, so a directory at the path fails with its read error
// (EISDIR) rather than reading empty. Anything but a regular file (a FIFO, a device, a socket)
// fails with EINVAL without blocking.
std::string readFile(const std::string& path);

// Replaces the file atomically: a new file in the same folder (".<name>.<UUID>.tmp"), fsync, chmod
// to `mode`, rename over the target. Creates no folder; the temporary file never follows a symbolic
// link. Temporaries that earlier saves of the same file left behind when they were killed are
// removed; those of saves still running (locked by their writer) are not.
void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// How writeFileAtomically may be joined with other writes. `beforeReplacing` runs once the new
// content is on disk and before it replaces the target; if it throws, the target is left as it was
// and the exception passes on. Without `syncFolder` the rename is not waited for: the caller makes
// it durable later (FileSyncer::syncFolder), so that its wait overlaps other work. Without
// `removeStaleTemporaries` the folder is not searched for temporaries of killed saves: for the
// sole writer of a file, which removed them once already.
struct AtomicWriteOptions {
    std::function<void()> beforeReplacing;
    bool syncFolder = true;
    bool removeStaleTemporaries = true;
};
void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         const AtomicWriteOptions& options);

// writeFileAtomically in two steps, so that the temporary can be created (which can wait on the
// file system) while the content is still being made: construction creates and locks the temporary,
// `commit` writes it and renames it into place. A temporary never committed is removed with the
// object, as is one whose commit failed.
class AtomicReplacement {
public:
    // Throws FileError when the temporary cannot be created.
    explicit AtomicReplacement(std::string path);
    ~AtomicReplacement();
    AtomicReplacement(AtomicReplacement&& other) noexcept = default;
    AtomicReplacement& operator=(AtomicReplacement&& other) = delete;
    AtomicReplacement(const AtomicReplacement&) = delete;
    AtomicReplacement& operator=(const AtomicReplacement&) = delete;

    // Once only.
    void commit(std::string_view bytes, mode_t mode, const AtomicWriteOptions& options = {});

private:
    std::string path_;
    std::string temporary_;
    FileDescriptor fd_;  // locked (flock) from creation to rename
};

// Creates or truncates the file for writing (no symbolic link followed at the last component).
// Throws FileError.
FileDescriptor createFile(const std::string& path, mode_t mode);

// Creates or truncates the file, writes it and syncs it to disk before returning, so that a record
// naming it afterwards never names an empty file after a power cut. A failure removes the partial
// file. No symbolic link followed at the last component.
void writeFileDurably(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Creates or truncates the file and writes it in place (no symbolic link followed at the last
// component).
void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Creates the folder and any missing parents; succeeds when it already exists as a folder.
void createDirectories(const std::string& path, mode_t mode = 0755);

// Names of the entries of a folder (hidden entries included, "." and ".." not), in name order.
std::vector<std::string> listDirectory(const std::string& path);

// Removes the entry itself (never what a symbolic link points to); folders with their content.
void removeItem(const std::string& path);

// The path with symbolic links resolved; the path itself when it cannot be resolved.
std::string resolvingSymlinks(const std::string& path);

}  // namespace tarvelon::platform::foundation
