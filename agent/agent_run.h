#pragma once

// The agent service's entry points that the executable calls: the run of the service and the
// uninstall notification. Their bodies arrive with the service's run loop; until then both fail,
// so that nothing reports a service that does not run as running.

#include <functional>
#include <vector>

#include "agent/agent_config.h"
#include "platform/gostd/error.h"

namespace tarvelon::agent {

// Receives the new running record before its start-up.
using AgentOptions = std::function<void(RunningConfigT&)>;

// The service's work on the caller's thread (returns only when it cannot run).
gostd::Result<void> AgentRun(const AgentConfigT& overrideConfig, const std::vector<AgentOptions>& opts);

// Tells the portal the agent is going away (its uninstall tasks, then the deletion of the agent).
gostd::Result<void> UninstallNotification(const std::vector<AgentOptions>& opts);

}  // namespace tarvelon::agent
