#include "app/agent_registration_check.h"

#include <sys/stat.h>

#include "platform/foundation/root_path.h"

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
    // Stand-in until the enrolment-record checker joins the daemon: only whether the record exists.
    return [] {
        struct stat attributes {};
        const auto path =
            platform::foundation::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist");
        return ::stat(path.c_str(), &attributes) == 0 ? AgentRegistrationCheck::registered
                                                      : AgentRegistrationCheck::fileNotFound;
    };
}

}  // namespace tarvelon::app
