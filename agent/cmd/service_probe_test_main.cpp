// TarvelonAgent's service mode around a stand-in of the agent's work, for the tests of the launch
// daemon run and the console run. The stand-in writes "<agent directory>/probe-run" (whether it
// runs in the foreground, and how many options it was given) once it has started; in the
// foreground it then fails at once, as a service it works until the process ends.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/service_mode.h"
#include "platform/foundation/file_system.h"

int main(int argc, char** argv) {
    using namespace tarvelon::agent;
    cmd::ServiceModeHooks hooks;
    hooks.run = [](const AgentConfigT& config, const std::vector<AgentOptions>& opts) -> gostd::Result<void> {
        tarvelon::platform::foundation::writeFileAtomically(
            agentDirectory() + "/probe-run",
            "console=" + std::to_string(config.Console) + " options=" + std::to_string(opts.size()) + "\n");
        if (config.Console) return gostd::Unexpected(gostd::Error("probe run ended"));
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    cmd::serviceMode(std::vector<std::string>(argv + 1, argv + argc), hooks);
}
