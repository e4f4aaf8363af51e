#include "common/config/agent_config.h"

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

fnd::URL AgentConfig::fileURL() { return agentDirectory().appendingPathComponent("AgentConfig.plist"); }

bool AgentConfig::configExists() { return fnd::fileExists(fileURL().path()); }

AgentConfig AgentConfig::read() {
    if (!configExists()) throw Error(Errors::configDoesNotExist, "The enrolment record does not exist.");
    const std::string bytes = fnd::readFile(fileURL().path());
    return fnd::decodePropertyList<AgentConfig>(bytes);
}

}  // namespace tarvelon::common
