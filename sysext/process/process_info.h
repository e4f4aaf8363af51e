#pragma once

// What the operating system tells about a pid: its executable path and its parent pid. On Linux
// these come from /proc/<pid>/exe and /proc/<pid>/stat; tests install a fixed table.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace tarvelon::sysext {

class ProcessInfoSource {
public:
    virtual ~ProcessInfoSource() = default;
    // The executable path of the pid, none when the pid has no visible process.
    virtual std::optional<std::string> executablePath(pid_t pid) const = 0;
    // The parent pid of the pid, none when the pid has no visible process.
    virtual std::optional<pid_t> parentPid(pid_t pid) const = 0;
};

// The source in use: the system's unless a test installed another one.
std::shared_ptr<const ProcessInfoSource> processInfoSource();
// Installs `source` for the whole process (none restores the system's). For tests.
void setProcessInfoSource(std::shared_ptr<const ProcessInfoSource> source);

}  // namespace tarvelon::sysext
