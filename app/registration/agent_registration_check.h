#pragma once

// How the wizard's service and the permissions loader learn whether the agent is registered: the
// enrolment-record check (AgentConfigChecker) reduced to what they read of it. Each caller gets a
// check of its own, with its own cache; calls on one check must not overlap.

#include <functional>
#include <string_view>

namespace tarvelon::app {

enum class AgentRegistrationCheck {
    registered,    // the check succeeded
    initializing,  // a new record that the agent is still filling
    fileNotFound,  // no enrolment record
    failed,        // any other failure of the check
};
std::string_view caseName(AgentRegistrationCheck check);

using AgentConfigCheck = std::function<AgentRegistrationCheck()>;

// A new check for the daemon, with nothing cached.
AgentConfigCheck makeDaemonAgentConfigCheck();

}  // namespace tarvelon::app
