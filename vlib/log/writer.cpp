#include "vlib/log/writer.h"

#include <unistd.h>

#include <cerrno>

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
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file_.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return gostd::Unexpected(gostd::pathError("write", name_, errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

gostd::Result<void> FileWriter::Close() {
    if (!file_.valid()) return gostd::Unexpected(gostd::pathError("close", name_, EBADF));
    if (::close(file_.release()) != 0) return gostd::Unexpected(gostd::pathError("close", name_, errno));
    return {};
}

std::shared_ptr<FileWriter> StandardOutput() {
    static const auto* const writer = new std::shared_ptr<FileWriter>(
        std::make_shared<FileWriter>(platform::foundation::FileDescriptor(STDOUT_FILENO), "/dev/stdout"));
    return *writer;
}

std::shared_ptr<FileWriter> StandardError() {
    static const auto* const writer = new std::shared_ptr<FileWriter>(
        std::make_shared<FileWriter>(platform::foundation::FileDescriptor(STDERR_FILENO), "/dev/stderr"));
    return *writer;
}

}  // namespace tarvelon::vlib::log
