#include "platform/gostd/process.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>

namespace tarvelon::platform::gostd {

std::string fileModeString(std::uint32_t posixMode) {
    // Go's mode bits in the order of their letters "dalTLDpSugct?"; the append, exclusive,
    // temporary and irregular bits have no POSIX counterpart and never appear here.
    const auto type = posixMode & S_IFMT;
    const std::array<std::pair<bool, char>, 13> flags{{
        {type == S_IFDIR, 'd'},
        {false, 'a'},
        {false, 'l'},
        {false, 'T'},
        {type == S_IFLNK, 'L'},
        {type == S_IFBLK || type == S_IFCHR, 'D'},
        {type == S_IFIFO, 'p'},
        {type == S_IFSOCK, 'S'},
        {(posixMode & S_ISUID) != 0, 'u'},
        {(posixMode & S_ISGID) != 0, 'g'},
        {type == S_IFCHR, 'c'},
        {(posixMode & S_ISVTX) != 0, 't'},
        {false, '?'},
    }};
    std::string text;
    for (const auto& [set, letter] : flags) {
        if (set) text += letter;
    }
    if (text.empty()) text = "-";
    constexpr char kPermissions[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        text += (posixMode & (1u << (8 - bit))) != 0 ? kPermissions[bit] : '-';
    }
    return text;
}

std::string signalName(int signal) {
    static constexpr std::array<const char*, 32> kNames{
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (signal > 0 && signal < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(signal)];
    return "signal " + std::to_string(signal);
}

std::string processStateString(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        std::string text = "signal: " + signalName(WTERMSIG(waitStatus));
        if (WCOREDUMP(waitStatus)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(waitStatus)) return "stop signal: " + signalName(WSTOPSIG(waitStatus));
    if (WIFCONTINUED(waitStatus)) return "continued";
    return "<nil>";
}

}  // namespace tarvelon::platform::gostd
