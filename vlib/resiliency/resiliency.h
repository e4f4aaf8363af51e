#pragma once

// Retrying an operation a fixed number of times with a constant pause between attempts.

#include <chrono>
#include <functional>

#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"

namespace tarvelon::vlib::resiliency {

namespace gostd = platform::gostd;

// Runs `operation` up to `attempts` times, pausing `pause` after each failure but the last.
// Returns success at the first success, the context's error when it ends during a pause, and the
// last failure otherwise (success when `attempts` is not positive: nothing ran).
gostd::Result<void> ConstantBackoffWithContext(const context::Context& context, int attempts,
                                               std::chrono::nanoseconds pause,
                                               const std::function<gostd::Result<void>()>& operation,
                                               context::Sleeper& sleeper = context::systemSleeper());

}  // namespace tarvelon::vlib::resiliency
