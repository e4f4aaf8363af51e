#pragma once

// Byte sinks of the agent side's logging: the destination of the redacting writer may be any
// `Writer`; one that is also a `Closer` is closed when the destination is replaced.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/error.h"

namespace tarvelon::vlib::log {

namespace gostd = platform::gostd;

// The library's level numbers; lines carry their names.
enum class Level : int { trace = -2, debug = -1, info = 0, warn = 1, error = 2 };

// "trace", "debug", "info", "warn", "error".
const char* levelName(Level level);

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all bytes in one call; returns the count written, or the failure.
    virtual gostd::Result<std::size_t> Write(std::string_view bytes) = 0;
};

class Closer {
public:
    virtual ~Closer() = default;
    virtual gostd::Result<void> Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

// A writer that is told the level of the line it writes.
class LevelWriter : public Writer {
public:
    virtual gostd::Result<std::size_t> WriteLevel(Level level, std::string_view bytes) = 0;
};

// An open file descriptor with the name its errors mention ("write /dev/stderr: bad file
// descriptor"). The writer owns the descriptor: Close, or the writer's end, closes it.
class FileWriter : public WriteCloser {
public:
    FileWriter(platform::foundation::FileDescriptor file, std::string name)
        : file_(std::move(file)), name_(std::move(name)) {}

    gostd::Result<std::size_t> Write(std::string_view bytes) override;
    gostd::Result<void> Close() override;
    int fd() const { return file_.get(); }

private:
    platform::foundation::FileDescriptor file_;
    std::string name_;
};

// The process's standard output and standard error: one writer each for the whole process, never
// destroyed, so that the descriptors stay open unless a caller closes them.
std::shared_ptr<FileWriter> StandardOutput();
std::shared_ptr<FileWriter> StandardError();

// Writes through to another writer and never closes it (standard output and error stay open when
// the log destination changes).
class NoCloseWriter : public Writer {
public:
    explicit NoCloseWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
    gostd::Result<std::size_t> Write(std::string_view bytes) override { return inner_->Write(bytes); }
    const std::shared_ptr<Writer>& inner() const { return inner_; }

private:
    std::shared_ptr<Writer> inner_;
};

}  // namespace tarvelon::vlib::log
