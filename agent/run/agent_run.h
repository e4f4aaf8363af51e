#pragma once

// The agent service's entry points that the executable calls: the run of the service and the
// uninstall notification, and the start-up both share.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "platform/gostd/error.h"

namespace tarvelon::agent {

// Receives the new running record before its start-up.
using AgentOptions = std::function<void(RunningConfigT&)>;

// Where the start-up reads the platform's identity; an empty member takes the system's own.
struct InitializeHooks {
    // The machine's platform UUID; empty: the platform-expert record (through the host record's
    // runner when one is set).
    std::function<gostd::Result<std::string>()> platformUUID;
};

// The start-up: defaults, host information, the configuration file, the command-line record, the
// log scrubbing, the host's identity and the portal client. The service form stays silent about a
// missing or unreadable file and registers when the agent holds no number (or registration is
// forced); the other form (the uninstall notification) warns and never registers.
void initialize(RunningConfigT& config, bool service, const AgentConfigT& overrideConfig,
                const std::vector<AgentOptions>& opts, const InitializeHooks& hooks = {});

// Replaces the API key by "[REDACTED]" in at most 128 ".log" and 128 ".log.gz" files below the
// agent directory; every failure is a warning and the next file goes on.
void scrubLogs(const RunningConfigT& config);
inline constexpr std::int64_t kScrubLogLimit = 128;

// The service's work on the caller's thread: the start-up, the crash watcher, the check-in thread
// and the survey-and-task loop. Never returns; the process ends from outside or after an
// "uninstall" task (exit code 1).
gostd::Result<void> AgentRun(const AgentConfigT& overrideConfig, const std::vector<AgentOptions>& opts);

// Tells the portal the agent is going away (its uninstall tasks, then the deletion of the agent).
gostd::Result<void> UninstallNotification(const std::vector<AgentOptions>& opts);

}  // namespace tarvelon::agent
