#pragma once

// File digests and details for the file records of tasks and surveys. One read pass feeds MD5
// (OpenSSL), SHA-1 and SHA-256 (the portable digests of slowhash) at once.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "vlib/file/file.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

// What `Stat` of an open file gives: the generic size and modification time, and the platform's
// status record when the source has one.
struct FileStatus {
    std::int64_t Size = 0;
    gostd::Time ModTime;
    std::optional<file::FileInfo> Sys;
};

// An open file as the helpers need it.
class FileInfoer {
public:
    virtual ~FileInfoer() = default;
    virtual gostd::Result<void> Close() = 0;
    // Up to `size` bytes; 0 at the end.
    virtual gostd::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
    // `whence` as for lseek; the new offset.
    virtual gostd::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
    virtual gostd::Result<FileStatus> Stat() = 0;
};

// An `OpenFile` of package file as a `FileInfoer` (status from statx on the descriptor).
class OSFile final : public FileInfoer {
public:
    explicit OSFile(file::OpenFile file) : file_(std::move(file)) {}
    gostd::Result<void> Close() override;
    gostd::Result<std::size_t> Read(char* buffer, std::size_t size) override;
    gostd::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
    gostd::Result<FileStatus> Stat() override;

private:
    file::OpenFile file_;
};

// Digests in lower-case hexadecimal; all empty on failure.
struct FileHashes {
    std::int64_t Bytes = 0;
    std::string MD5;
    std::string SHA1;
    std::string SHA256;
};

struct FileHashesResult {
    FileHashes Hashes;  // on a read failure, the count so far and no digests
    std::optional<gostd::Error> Err;
};

// Seeks to the start and digests the whole file in one pass through a page-size buffer. No file:
// "invalid argument"; no bytes: "computeFileHashes did not hash any bytes".
FileHashesResult getFileHashes(FileInfoer* file);

struct FileDetails {
    std::string CreationTime;  // "2025-03-09 14:05:07 CET", local zone
    std::string ModTime;
    std::int64_t Size = 0;
};

struct FileDetailsResult {
    FileDetails Details;
    std::optional<gostd::Error> Err;
};

// Size, creation and modification time of the open file; `path` names it in messages.
FileDetailsResult GetFileDetails(const std::string& path, FileInfoer* file);

struct FileDetailsAndHashesResult {
    FileDetails Details;
    FileHashes Hashes;
    std::optional<gostd::Error> Err;
};

// Opens a file whose content is to be digested, read-only. The open never waits (a FIFO would hold
// the caller forever) and only regular files and folders are taken: a FIFO, device or socket fails
// with "unable to open <path>: not a regular file", as its content never ends or is not the file's.
gostd::Result<file::OpenFile> openForDigest(const std::string& path);

// Opens the path read-only (`openForDigest`), digests it and takes its details.
FileDetailsAndHashesResult GetFileDetailsAndHashes(const std::string& path);

// The birth time of the status record, in the local zone. Where the file system records none,
// the status-change time stands in (failing would fail every file record on such a system). No
// record: "unknown Sys() type (<nil>)".
gostd::Result<gostd::Time> FileInfoSysCreationTime(const FileStatus& status);
// The last-modification time of the status record, in the local zone.
gostd::Result<gostd::Time> FileInfoSysModTime(const FileStatus& status);

// Go's layout "2006-01-02 15:04:05 MST" in the local zone (UTC for a UTC time).
std::string formatDetailTime(const gostd::Time& time);

}  // namespace tarvelon::vlib::vlib
