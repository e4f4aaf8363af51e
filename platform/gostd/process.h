#pragma once

// Go's texts for files and processes that the agent side writes into logs and task results.

#include <cstdint>
#include <string>

namespace tarvelon::platform::gostd {

// Go's os.FileMode.String() of a POSIX st_mode: the type and special bits as Go's letters
// ("dalTLDpSugct?", '-' when none is set) followed by the nine permission letters:
// 0755 "-rwxr-xr-x", a folder "drwxr-xr-x", 04755 "urwxr-xr-x", a symbolic link "Lrwxrwxrwx".
std::string fileModeString(std::uint32_t posixMode);

// Go's os.ProcessState.String() of a wait status: "exit status 1", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string processStateString(int waitStatus);

// Go's name of a Linux signal number ("killed", "terminated"), "signal <n>" for others.
std::string signalName(int signal);

}  // namespace tarvelon::platform::gostd
