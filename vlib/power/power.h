#pragma once

// Restarting the host: not available on this platform.

#include <string_view>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::power {

// Always fails with "not implemented" and does nothing.
platform::gostd::Result<void> Reboot(int delaySeconds, std::string_view message);

}  // namespace tarvelon::vlib::power
