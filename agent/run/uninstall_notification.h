#pragma once

// What the `uninstall` verb tells the portal before the launch daemon goes: the portal's uninstall
// tasks run and are reported, then the agent is deleted. `UninstallNotification` itself is
// declared with the service's other entry points (agent_run.h).

#include "agent/config/agent_config.h"
#include "agent/run/agent_run.h"
#include "platform/gostd/error.h"

namespace tarvelon::agent {

// Fetches the portal's uninstall tasks for this agent and runs each one in the order received,
// each reporting its own result; only a failed fetch is returned.
gostd::Result<void> performUninstallTasks(RunningConfigT& config);

// The delete step alone: asks the portal to delete this agent.
gostd::Result<void> UninstallRestDelete(RunningConfigT& config);

}  // namespace tarvelon::agent
