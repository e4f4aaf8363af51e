#pragma once

// TarvelonAgent's service mode: the launch daemon run (`program` under the launchd service
// wrapper, ended by SIGTERM or SIGINT), the `console` run in the foreground, and the service verbs
// install, uninstall, start, stop and restart. The agent's work and the uninstall notification are
// parameters, so that a test build runs the same mode around a stand-in of its own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/run/agent_run.h"
#include "platform/gostd/error.h"
#include "platform/launchd/service.h"

namespace tarvelon::agent::cmd {

using AgentRunFunction = std::function<gostd::Result<void>(const AgentConfigT&, const std::vector<AgentOptions>&)>;
using UninstallNotificationFunction = std::function<gostd::Result<void>(const std::vector<AgentOptions>&)>;

struct ServiceModeHooks {
    AgentRunFunction run = AgentRun;
    UninstallNotificationFunction uninstallNotification = UninstallNotification;
};

inline constexpr const char* kAgentServiceName = "com.tarvelon.TarvelonAgent";
inline constexpr const char* kAgentLogFile = "TarvelonAgent.log";
inline constexpr const char* kAgentPanicLogFile = "TarvelonAgentPanic.log";

// The program launchd runs: `Start` starts the agent's work on a thread of its own and returns at
// once; `Stop` only logs, since the process ends right after it; `run` works on the caller's thread.
class program {
public:
    program(AgentConfigT overrideConfig, std::vector<AgentOptions> opts, AgentRunFunction runAgent);

    std::optional<std::string> Start() const;
    std::optional<std::string> Stop() const;
    gostd::Result<void> run() const;
    // The two hooks for the launchd service wrapper.
    platform::launchd::ServiceProgram hooks() const;

    const AgentConfigT overrideConfig;
    const std::vector<AgentOptions> opts;

private:
    AgentRunFunction runAgent_;
};

// "com.tarvelon.TarvelonAgent" in the agent directory, kept alive and run at load.
platform::launchd::ServiceDefinition agentServiceDefinition();

// Points the logger at a log file of the agent directory (none: the logger's default output), then
// takes the installation's settings (which the log records when it refuses them).
void startAgentLog(const std::string& fileName);

// Service mode with the arguments after the program name. Never returns: a verb ends with its exit
// code, the service with 0 after SIGTERM or SIGINT, the console run with 1 if the work ever ends.
[[noreturn]] void serviceMode(const std::vector<std::string>& arguments, const ServiceModeHooks& hooks = {});

}  // namespace tarvelon::agent::cmd
