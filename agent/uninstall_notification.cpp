#include "agent/uninstall_notification.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "agent/global/global.h"
#include "agent/host_info.h"
#include "agent/portal.h"
#include "agent/registration.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace {

namespace log = vlib::log;

std::string uninstallExecutablePath() {
    char buffer[PATH_MAX];
    const auto length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The start-up of a command run that talks to the portal as the installed agent: the configuration
// file's credentials over the start values, the host record and identity, no registration. A file
// that cannot be read is only a warning: the portal then refuses the request, which says why.
void uninstallStartUp(RunningConfigT& config, const std::vector<AgentOptions>& opts) {
    config.OSstring = "darwin";
    config.ExeName = uninstallExecutablePath();
    const auto slash = config.ExeName.rfind('/');
    config.BinDir = slash == std::string::npos ? std::string() : config.ExeName.substr(0, slash);
    config.RootDir = agentDirectory();
    for (const auto& option : opts) {
        if (option) option(config);
    }
    log::Infof("starting TarvelonAgent version %s", kAgentVersion);
    if (auto refreshed = UpdateHostInfo(config); !refreshed) log::Warn(refreshed.error());

    AgentConfigT start = DefaultAgentConfig();
    start.AutorunProcessingDelay = global::ProcessingPause().count();
    config.SetConfig(std::move(start));
    config.InitialSurvey = true;
    config.platformInitialize();
    if (auto loaded = config.Load(); !loaded) log::Warn(loaded.error());
    config.UpdateConfig([](AgentConfigT& current) {
        current.Debug = 0;
        const AgentConfigT commandLine;
        current.Merge(&commandLine);
    });

    std::string hostUniqueId;
    if (auto device = getIOPlatformExpertDevice()) {
        hostUniqueId = device->IOPlatformUUID;
    } else {
        log::Warn(device.error());
    }
    config.UpdateConfig([&](AgentConfigT& current) { current.HostUniqueId = hostUniqueId; });
    config.updatePortal();
    config.establishIdentity();
}

}  // namespace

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
    uninstallStartUp(config, opts);
    if (auto performed = performUninstallTasks(config); !performed) return performed;
    return UninstallRestDelete(config);
}

}  // namespace tarvelon::agent
