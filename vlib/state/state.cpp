#include "vlib/state/state.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::state::detail {

namespace {

namespace gostd = platform::gostd;

// Replaces the file with a complete new one: written beside it, flushed to disk, renamed over it.
gostd::Result<void> replaceAtomically(const std::string& path, std::string_view bytes) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temporary = folder + file::baseName(path).substr(0, 200) + ".tmp.XXXXXX";
    platform::foundation::FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    auto fail = [&](int errnum) {
        return gostd::Unexpected(gostd::Errorf("unable to update %s: %w", path, gostd::Error::fromErrno(errnum)));
    };
    if (!fd.valid()) return fail(errno);
    if (!file::writeAll(fd.get(), bytes) || ::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0 ||
        ::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return {};
}

}  // namespace

void saveBytes(const std::string& path, const gostd::Result<std::string>& encoded, const std::string& record) {
    log::Tracef("formatting %s", path);
    if (!encoded) {
        log::Warn(gostd::Errorf("unable to format %s: %w: %s", path, encoded.error(), record));
        return;
    }
    log::Debugf("updating %s", path);
    if (auto saved = replaceAtomically(path, *encoded); !saved) log::Warn(saved.error());
}

void reportLoadFailure(const gostd::Error& error) { log::Warn(error); }

}  // namespace tarvelon::vlib::state::detail
