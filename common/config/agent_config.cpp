#include "common/config/agent_config.h"

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {

namespace fs = platform::foundation;

fs::URL AgentConfig::fileURL() { return agentDirectory().appendingPathComponent("AgentConfig.plist"); }

bool AgentConfig::configExists() { return fs::fileExists(fileURL().path()); }

AgentConfig AgentConfig::read() {
    if (!configExists()) throw Error(Errors::configDoesNotExist, "The enrolment record does not exist.");
    const std::string bytes = fs::readFile(fileURL().path());
    return fs::decodePropertyList<AgentConfig>(bytes);
}

}  // namespace tarvelon::common
