#pragma once

#include <chrono>
#include <string>

namespace tarvelon::platform::gostd {

// Go's Duration.String: "0s", "500ms", "1.5s", "2m13s", "1h0m0s", "1.5µs", "-3s". Hours are the
// largest unit; trailing zeros of a fraction are dropped.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace tarvelon::platform::gostd
