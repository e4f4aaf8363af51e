#include "app/registration/agent_registration_check.h"

#include <memory>

#include "app/registration/agent_config_checker.h"

namespace tarvelon::app {

std::string_view caseName(AgentRegistrationCheck check) {
    switch (check) {
        case AgentRegistrationCheck::registered:
            return "registered";
        case AgentRegistrationCheck::initializing:
            return "initializing";
        case AgentRegistrationCheck::fileNotFound:
            return "fileNotFound";
        case AgentRegistrationCheck::failed:
            return "failed";
    }
    return "failed";
}

AgentConfigCheck makeDaemonAgentConfigCheck() {
    auto checker = std::make_shared<AgentConfigChecker>();
    return [checker] {
        const AgentConfigCheckResult result = checker->check();
        switch (result.kind()) {
            case AgentConfigCheckResult::Case::success:
                return AgentRegistrationCheck::registered;
            case AgentConfigCheckResult::Case::initializing:
                return AgentRegistrationCheck::initializing;
            case AgentConfigCheckResult::Case::failure:
                break;
        }
        return result.error() == AgentConfigCheckError::fileNotFound ? AgentRegistrationCheck::fileNotFound
                                                                     : AgentRegistrationCheck::failed;
    };
}

}  // namespace tarvelon::app
