#include "agent/run/uninstall_notification.h"

#include "agent/portal/portal.h"
#include "agent/portal/registration.h"
#include "agent/run/agent_run.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace log = vlib::log;

gostd::Result<void> performUninstallTasks(RunningConfigT& config) {
    if (!config.Portal) config.updatePortal();
    auto tasks = config.Portal->GetUninstallTasks(config.Config().AgentID);
    if (!tasks) return gostd::Unexpected(tasks.error());
    for (const auto& task : *tasks) {
        if (auto done = config.ProcessAndSubmitTask(task); !done) log::Warn(done.error());
    }
    return {};
}

gostd::Result<void> UninstallRestDelete(RunningConfigT& config) {
    if (!config.Portal) config.updatePortal();
    return config.Portal->DeleteAgent(config.Config().AgentID);
}

gostd::Result<void> UninstallNotification(const std::vector<AgentOptions>& opts) {
    RunningConfigT config;
    initialize(config, false, AgentConfigT{}, opts);
    if (auto performed = performUninstallTasks(config); !performed) return performed;
    return UninstallRestDelete(config);
}

}  // namespace tarvelon::agent
