#include "agent/agent_run.h"

namespace tarvelon::agent {

gostd::Result<void> AgentRun(const AgentConfigT&, const std::vector<AgentOptions>&) {
    return gostd::Unexpected(gostd::Error("the agent service's run loop is not available in this build"));
}

}  // namespace tarvelon::agent
