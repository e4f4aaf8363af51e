// Writes "AgentConfig.plist" at the given path over and over, alternating between two records,
// until it is killed: the test kills it at random moments and reads what is left.

#include <cstdio>
#include <string>

#include "agent/config/agent_config.h"
#include "vlib/log/log.h"

int main(int argc, char** argv) {
    using namespace tarvelon::agent;
    if (argc != 2) {
        std::fprintf(stderr, "usage: agent_config_writer PATH\n");
        return 64;
    }
    tarvelon::vlib::log::SetLevel(static_cast<int>(tarvelon::vlib::log::Level::error));
    AgentConfigT config;
    config.AgentVersion = kAgentVersion;
    // A long text makes every write take several system calls.
    config.Tags = std::string(20000, 't');
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::uint32_t round = 1;; ++round) {
        config.AgentID = round % 2 == 0 ? 2 : 1;
        if (!writePlistConfigToPath(config, argv[1])) return 1;
    }
}
