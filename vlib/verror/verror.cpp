#include "vlib/verror/verror.h"

#include <cerrno>

namespace tarvelon::vlib::verror {

bool OSError::Is(const gostd::Error& target) const {
    if (!WrappedError) return false;
    const int code = WrappedError->systemErrno();
    if (code == 0) return false;
    if (target.is(gostd::ErrNotExist()) || target.is(gostd::ErrInvalid())) return code == EINVAL;
    return false;
}

}  // namespace tarvelon::vlib::verror
