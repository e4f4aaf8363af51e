#pragma once

namespace tarvelon::app {

// The command path of the executable: parses the arguments as the command tree, runs the selected
// command and returns the exit status (help 0, usage errors 64, a carried exit status as it is,
// other failures 1 with "Error: <text>" on standard error).
int runCommandLine(int argc, char** argv);

// The exit status of usage errors.
inline constexpr int kUsageExitStatus = 64;

}  // namespace tarvelon::app
