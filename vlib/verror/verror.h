#pragma once

// A file-system failure carried through the remediation code. For remediation an EINVAL failure
// counts as "does not exist" (besides ENOENT, which the wrapped error matches itself).

#include <optional>
#include <string>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::verror {

namespace gostd = platform::gostd;

struct OSError {
    std::optional<gostd::Error> WrappedError;

    // The wrapped error's text, empty without one.
    std::string Error() const { return WrappedError ? WrappedError->text() : std::string(); }
    const std::optional<gostd::Error>& Unwrap() const { return WrappedError; }
    // Compares with the sentinels of platform/gostd by the system error the wrapped error carries:
    // `ErrNotExist()` and `ErrInvalid()` match exactly when that code is EINVAL; `ErrPermission()`
    // and everything else never match here (the wrapped error answers for itself).
    bool Is(const gostd::Error& target) const;
};

}  // namespace tarvelon::vlib::verror
