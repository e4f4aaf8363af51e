#pragma once

// The parts of an in-place rewrite that the plain and the gzip variants share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/error.h"
#include "vlib/file/file.h"
#include "vlib/file/io.h"
#include "vlib/file/replace.h"

namespace tarvelon::vlib::file::rewrite {

// Opens the file to rewrite for reading and writing: no symbolic link followed, a regular file
// only. No value when the file does not exist.
Result<std::optional<OpenFile>> openTarget(const std::string& path);

// A temporary file beside `path`, created exclusively with mode 0600 (it holds the file's text).
// Destroying it closes and deletes it, warning on either failure.
class TemporaryFile {
public:
    static Result<TemporaryFile> create(const std::string& path);
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept : file_(std::move(other.file_)), name_(std::move(other.name_)) {
        other.name_.clear();
    }
    TemporaryFile& operator=(TemporaryFile&&) = delete;

    int fd() const { return file_.get(); }
    const std::string& name() const { return name_; }

private:
    TemporaryFile(foundation::FileDescriptor file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}
    foundation::FileDescriptor file_;
    std::string name_;
};

// 16 KiB, or twice the old bytes when they are that long.
std::size_t bufferSizeFor(std::string_view oldBytes);

// "seek %s" and a rewind; failure "unable to seek %s: %w".
Result<void> rewind(int fd, const std::string& name);
// "truncating %s" and a cut to 0 bytes; failure "unable to truncate %s: %w".
Result<void> empty(int fd, const std::string& name);

// Redact over any replace function: the delete-or-empty fallback.
Result<void> redact(const std::string& path, const ReplaceResult& replaced);

}  // namespace tarvelon::vlib::file::rewrite
