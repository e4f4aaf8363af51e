#pragma once

// The file record that file tasks and surveys carry: what the file is (by its leading bytes), its
// times, size and digests. `GetFileInfo` fills it from the file at `Path`.

#include <cstdint>
#include <string>

#include "platform/gostd/error.h"
#include "vlib/file/file.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

enum FileType : std::int32_t {
    FILE_UNKNOWN = 0,
    FILE_MZ = 1,
    FILE_MDB = 2,
    FILE_MS_OFFICE_XML = 3,
    FILE_MS_OFFICE_97 = 4,
    FILE_PDF = 5,
};

// "FILE_UNKNOWN", "FILE_MZ", ...; an unknown code gives "FILE_UNKNOWN".
const char* fileTypeName(std::int32_t code);

struct FileInfoT {
    std::string Path;
    std::string Error;  // the text of the error `GetFileInfo` returned
    std::string CreationTime;
    std::string ModTime;
    std::int32_t FileTypeCode = FILE_UNKNOWN;
    std::string FileTypeName = "FILE_UNKNOWN";
    bool IsExecutable = false;
    std::int64_t BytesHashed = 0;
    std::string MD5;
    std::string SHA1;
    std::string SHA256;
    std::int64_t Size = 0;
    // "Size (%d) does not match bytes written (%d) when hashing" when they differ; not an error.
    std::string SizeMismatch;

    // Opens `Path` (never waiting on a FIFO; only regular files and folders are taken) and fills
    // the record. Detail and digest failures are joined as "multiple errors: a; b".
    gostd::Result<void> GetFileInfo();
    // The same over a file the caller opened; its offset is left at the end.
    gostd::Result<void> GetFileInfoOpen(vlib::file::OpenFile& file);
};

// The type code from the first 24 bytes at the file's current offset (a short file is compared
// as if padded with zeros; a failed read is FILE_UNKNOWN).
std::int32_t GetFileType(int fd);
// The same over bytes already read.
std::int32_t fileTypeOfBytes(std::string_view leading);

// The absolute, textually cleaned path: relative paths are taken from the working directory, "."
// and ".." and repeated separators resolved as text; links are not resolved.
gostd::Result<std::string> CanonicalPath(const std::string& path);
// Go's filepath.Clean.
std::string cleanPath(std::string_view path);

}  // namespace tarvelon::agent
