#pragma once

// A program as a launchd system daemon: its definition, the property list that describes it to
// launchd, and the control verbs (install, uninstall, start, stop, restart) that the agent and the
// updater offer on their command lines. Control goes through `launchctl` found in PATH; failures
// come back as texts that keep launchctl's own message, so callers can read its status from them.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvelon::platform::launchd {

// What a service's property-list template is given.
struct PropertyListContext {
    std::string Name;
    std::string Path;  // the executable
    std::vector<std::string> Arguments;
    std::string UserName;       // written only when set
    std::string RootDirectory;  // written only when set
    std::string WorkingDirectory;
    bool SessionCreate = false;
    bool KeepAlive = false;
    bool RunAtLoad = false;
};

struct ServiceDefinition {
    std::string Name;  // the launchd label
    std::string DisplayName;
    std::string Description;
    std::string WorkingDirectory;
    std::vector<std::string> Arguments;
    std::string UserName;
    std::string RootDirectory;
    // Options.
    bool KeepAlive = false;
    bool RunAtLoad = false;
    bool SessionCreate = false;
    // The property-list template; none: `standardPropertyList`.
    std::function<std::string(const PropertyListContext&)> LaunchdConfig;
    // The executable launchd starts; empty: this process's own (from procfs).
    std::string Executable;
};

// Label, ProgramArguments, UserName and RootDirectory when set, WorkingDirectory when set,
// SessionCreate, KeepAlive, RunAtLoad, Disabled false, StandardOutPath and StandardErrorPath (both
// "<working directory>/<name>.log"), in that order, as an XML property list. Every value is
// escaped as HTML text.
std::string standardPropertyList(const PropertyListContext& context);

// Go's html/template text escaping: & < > " ' and NUL.
std::string escapeHTML(const std::string& text);

// The hooks of the program the service runs.
struct ServiceProgram {
    std::function<std::optional<std::string>()> Start;
    std::function<std::optional<std::string>()> Stop;
};

class LaunchdService {
public:
    LaunchdService(ServiceDefinition definition, ServiceProgram program);

    // The display name, else the name.
    std::string String() const;
    // "<root>/Library/LaunchDaemons/<name>.plist".
    std::string ConfigPath() const;

    // Each returns none on success, else the failure's text.
    std::optional<std::string> Install() const;
    std::optional<std::string> Uninstall() const;
    std::optional<std::string> Start() const;
    std::optional<std::string> Stop() const;
    std::optional<std::string> Restart() const;
    // Runs the program as the service: the start hook, a wait for SIGTERM or SIGINT, the stop hook.
    std::optional<std::string> Run() const;

    // One of the five lower-case verbs; a failure is "Failed to <verb> <service>: <cause>", any other
    // verb "Unknown action <verb>".
    std::optional<std::string> Control(const std::string& action) const;

    // The pause between stop and start of a restart.
    static constexpr std::chrono::milliseconds kRestartPause{50};

private:
    std::string propertyList() const;

    ServiceDefinition definition_;
    ServiceProgram program_;
};

// Runs `launchctl` (found in PATH) with the arguments and waits; none on exit status 0, else
// "launchctl <arguments>: exit status N: <its output, trimmed>".
std::optional<std::string> runLaunchctlTool(const std::vector<std::string>& arguments);

}  // namespace tarvelon::platform::launchd
