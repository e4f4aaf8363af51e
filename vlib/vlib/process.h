#pragma once

// Processes by executable, and their end.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

// The ids of the running processes whose executable is `path` (made absolute against the working
// directory and cleaned), from procfs under `procRoot`; processes whose executable cannot be read
// are skipped.
gostd::Result<std::vector<std::int32_t>> GetPidsByExePath(const std::string& path,
                                                          const std::string& procRoot = "/proc");

// Checks with signal 0 that the process exists and may be signalled, then sends SIGKILL. A pid of
// 0 or below is refused: a kill of it would signal the agent's own group or every process.
gostd::Result<void> KillProcessByPid(std::int32_t pid);

}  // namespace tarvelon::vlib::vlib
