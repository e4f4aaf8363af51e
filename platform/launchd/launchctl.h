#pragma once

// The launchctl stand-in's work, apart from its executable so that it can be tested in-process. The
// "system" domain lives under a root folder: each loaded service is a state file naming the
// process group of its program, and every invocation is logged.

#include <iosfwd>
#include <string>
#include <vector>

namespace tarvelon::platform::launchd {

// Statuses launchctl ends with; callers tell some of them apart.
inline constexpr int kStatusNotPermitted = 1;
inline constexpr int kStatusNoSuchFile = 2;
inline constexpr int kStatusInputOutput = 5;
inline constexpr int kStatusAlreadyInProgress = 37;
inline constexpr int kStatusUsage = 64;
inline constexpr int kStatusServiceNotFound = 113;

// Where the stand-in keeps its state and its log, under `root` ("" is the real root).
std::string stateDirectory(const std::string& root);
std::string invocationLogPath(const std::string& root);

// Runs one invocation (`arguments` without the program name) against the system domain under
// `root`, writing launchctl's texts to `out` and `err`; returns the exit status.
//   bootstrap system <plist>
//   bootout system <plist> | system/<label>
//   bootout user/<uid> <plist> | gui/<uid> <plist> (nothing is loaded there: status 113)
//   enable system/<label>
//   load <plist> | unload <plist> (the older forms of bootstrap and bootout in the system domain)
//   print system/<label> (the service's report: path, type, state "running" or "not running",
//   program and nested sections; 113 and "Could not find service ..." when it is not loaded)
int runLaunchctl(const std::string& root, const std::vector<std::string>& arguments, std::ostream& out,
                 std::ostream& err);

// True while any process of the group is alive (zombies do not count).
bool processGroupAlive(int processGroup);

}  // namespace tarvelon::platform::launchd
