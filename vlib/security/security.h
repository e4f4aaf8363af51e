#pragma once

// Permission changes for the file remediation: an interface, so that callers can replace it, and
// `AclControl`, this platform's implementation.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::security {

namespace gostd = platform::gostd;

class AclController {
public:
    virtual ~AclController() = default;
    // Changes the mode of `path` (permission and special bits of a POSIX mode).
    virtual gostd::Result<void> Chmod(std::string_view path, mode_t mode) = 0;
    virtual gostd::Result<void> TakeOwnershipAsCurrentUser(std::string_view path) = 0;
};

class AclControl final : public AclController {
public:
    // Logs "chmod <path>: <mode as -rwxr-xr-x>" at debug level; fails with
    // "unable to chmod <path>: <system error>".
    gostd::Result<void> Chmod(std::string_view path, mode_t mode) override;
    // Nothing to do on this platform: succeeds.
    gostd::Result<void> TakeOwnershipAsCurrentUser(std::string_view path) override;
};

}  // namespace tarvelon::vlib::security
