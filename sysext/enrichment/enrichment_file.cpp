#include "sysext/enrichment/enrichment_file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

std::optional<fnd::Date> fileModificationDate(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return fnd::Date::fromUnixTime(static_cast<double>(st.st_mtim.tv_sec) +
                                   static_cast<double>(st.st_mtim.tv_nsec) / 1'000'000'000.0);
}

fnd::FileDescriptor openRegularFile(const std::string& path) {
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return file;
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fnd::FileDescriptor();
    return file;
}

}  // namespace tarvelon::sysext
