#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvelon::testing {

// What a finished child process left: its exit status (128 + the signal number when a signal ended
// it) and everything it wrote on standard output and standard error.
struct ProcessResult {
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs a program (arguments[0] is its path; no shell) with this process's environment and standard
// input read from a file (/dev/null unless named), collects both output streams and waits for its end.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& standardInputPath = "/dev/null");

// The processes of a process group that have not ended (a zombie waiting for its reaper has ended).
std::vector<pid_t> liveProcessesOfGroup(pid_t group);

}  // namespace tarvelon::testing
