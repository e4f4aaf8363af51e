#include "vlib/file/io.h"

#include <unistd.h>

#include <cerrno>

#include "vlib/file/file.h"

namespace tarvelon::vlib::file {

Result<std::size_t> DescriptorReader::Read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return gostd::Unexpected(gostd::pathError("read", name_, errno));
    }
}

Result<void> DescriptorWriter::Write(std::string_view bytes) {
    if (!writeAll(fd_, bytes)) return gostd::Unexpected(gostd::pathError("write", name_, errno));
    return {};
}

}  // namespace tarvelon::vlib::file
