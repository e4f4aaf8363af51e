#pragma once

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

}  // namespace tarvelon::testing
