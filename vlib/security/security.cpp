#include "vlib/security/security.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/gostd/format.h"
#include "platform/gostd/process.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::security {

gostd::Result<void> AclControl::Chmod(std::string_view path, mode_t mode) {
    const std::string file(path);
    const mode_t bits = mode & 07777;
    log::Debugf("chmod %s: %s", file, gostd::fileModeString(bits));
    if (::chmod(file.c_str(), bits) != 0) {
        return gostd::Unexpected(gostd::Errorf("unable to chmod %s: %w", file, gostd::Error::fromErrno(errno)));
    }
    return {};
}

gostd::Result<void> AclControl::TakeOwnershipAsCurrentUser(std::string_view) { return {}; }

}  // namespace tarvelon::vlib::security
