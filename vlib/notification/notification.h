#pragma once

// What went wrong while showing a host-isolation notice to the users; it travels in the
// contain-host task's result.

#include <optional>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::notification {

namespace gostd = platform::gostd;

struct Result {
    std::optional<gostd::Error> SaveError;
    std::optional<gostd::Error> ImpersonateError;
    // One entry per user session; none where that step went well.
    std::vector<std::optional<gostd::Error>> DisplayErrors;
    std::vector<std::optional<gostd::Error>> CloseErrors;
    std::optional<gostd::Error> RemoveError;

    // One warning per failure, in field order; entries without a failure write nothing.
    void Log() const;
};

}  // namespace tarvelon::vlib::notification
