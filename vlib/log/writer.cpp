#include "vlib/log/writer.h"

#include <unistd.h>

#include <cerrno>

#include "platform/foundation/file_system.h"

namespace tarvelon::vlib::log {

const char* levelName(Level level) {
    switch (level) {
        case Level::trace:
            return "trace";
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warn:
            return "warn";
        case Level::error:
            return "error";
    }
    return "";
}

gostd::Result<std::size_t> FileWriter::Write(std::string_view bytes) {
    const auto outcome = platform::foundation::writeFully(fd_, bytes);
    if (!outcome) return gostd::Unexpected(gostd::pathError("write", name_, outcome.error));
    return outcome.written;
}

gostd::Result<void> FileWriter::Close() {
    if (fd_ < 0) return gostd::Unexpected(gostd::pathError("close", name_, EBADF));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return gostd::Unexpected(gostd::pathError("close", name_, errno));
    return {};
}

std::shared_ptr<FileWriter> StandardOutput() { return std::make_shared<FileWriter>(STDOUT_FILENO, "/dev/stdout"); }

std::shared_ptr<FileWriter> StandardError() { return std::make_shared<FileWriter>(STDERR_FILENO, "/dev/stderr"); }

}  // namespace tarvelon::vlib::log
