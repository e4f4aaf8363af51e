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
    const auto outcome = platform::foundation::writeFully(file_.get(), bytes);
    if (!outcome) return gostd::Unexpected(gostd::pathError("write", name_, outcome.error));
    return outcome.written;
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
