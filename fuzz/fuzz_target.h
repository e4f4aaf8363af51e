#pragma once

// What every fuzz target shares. A target defines LLVMFuzzerTestOneInput; libFuzzer calls it
// when built with clang (scripts/fuzz), replay_main.cpp calls it for every file of the target's
// corpus and kept reproducers when built as an ordinary test.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/oslog/logger.h"

namespace tarvelon::fuzz {

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Readers log what they refuse; millions of inputs need no log on standard error.
inline const bool kQuietLogs = [] {
    platform::oslog::setStandardErrorEnabled(false);
    return true;
}();

// A property every input must keep: breaking it is a finding, like a crash.
inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace tarvelon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
