#pragma once

// Runs macOS tools for the agent side: always with a time limit (a context), an argument vector
// (never a shell), the environment reduced to one fixed PATH, and standard output and error
// collected together in the order written. Its texts reach the portal in task results, so failures
// read as Go's do: "unable to execute /usr/bin/x -a: exit status 1: <output>".
//
// Each tool runs in a process group of its own; when the context ends the whole group is killed
// and reading stops shortly after, so a tool that leaves a background child holding the output
// pipe cannot stretch the time limit.
//
// Components take a `Runner&` (default `systemRunner()`); tests pass a `FakeRunner`
// (fake_runner.h).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/context/context.h"

namespace tarvelon::vlib::command {

namespace gostd = platform::gostd;

// The whole environment of a tool run by `ExecuteWithContext`.
inline constexpr std::string_view kToolEnvironment = "PATH=/usr/bin:/usr/sbin:/bin:/sbin";

// One run of a program.
struct Command {
    // A path, or a bare name looked up in this process's own PATH.
    std::string program;
    std::vector<std::string> args;
    // The child's whole environment.
    std::vector<std::string> environment{std::string(kToolEnvironment)};
    // Start the child in a session of its own (it is then its own process group's leader too).
    bool newSession = false;
    // When set, receives everything the program wrote, untrimmed, also when the run fails (the
    // failure's text holds the output only trimmed and behind the cause).
    std::string* combinedOutput = nullptr;

    // The program's path (as resolved, when known) and the arguments separated by blanks.
    std::string String(std::string_view resolvedProgram = {}) const;
};

class Runner {
public:
    virtual ~Runner() = default;

    // Runs the command until it ends or `context` does. Success: the output without leading and
    // trailing white space. Failure: "unable to execute <command line>: <cause>[: <output>]".
    virtual gostd::Result<std::string> Run(const context::Context& context, const Command& command) = 0;

    gostd::Result<std::string> ExecuteWithContext(const context::Context& context, std::string_view program,
                                                  std::vector<std::string> args);
    gostd::Result<std::string> ExecuteWithTimeout(std::chrono::nanoseconds limit, std::string_view program,
                                                  std::vector<std::string> args);
};

// Real processes (posix_spawn).
class SystemRunner final : public Runner {
public:
    gostd::Result<std::string> Run(const context::Context& context, const Command& command) override;
};

// The process's one system runner (stateless, never destroyed).
Runner& systemRunner();

// The system runner's `ExecuteWithContext`/`ExecuteWithTimeout`.
gostd::Result<std::string> ExecuteWithContext(const context::Context& context, std::string_view program,
                                              std::vector<std::string> args);
gostd::Result<std::string> ExecuteWithTimeout(std::chrono::nanoseconds limit, std::string_view program,
                                              std::vector<std::string> args);

// Go's exec.LookPath: a name holding a slash is used as it is; a bare name is searched in `path`
// (the PATH text, an empty entry meaning the current folder) for an executable regular file.
// Errors: `exec: "x": executable file not found in $PATH`, and `exec: "x": cannot run executable
// found relative to current directory` for a match in a relative folder.
gostd::Result<std::string> LookPath(std::string_view name, std::string_view path);

// Leading and trailing ASCII white space removed (Go's strings.TrimSpace for the tools' texts).
std::string_view trimSpace(std::string_view text);

}  // namespace tarvelon::vlib::command
