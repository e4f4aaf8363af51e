#include "agent/run/agent_run.h"

#include <re2/re2.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <thread>

#include "agent/config/activity_state.h"
#include "agent/global/global.h"
#include "agent/host/host_info.h"
#include "agent/macos/crashdump/crashdump.h"
#include "agent/portal/nuvo.h"
#include "agent/portal/registration.h"
#include "agent/run/task_loop.h"
#include "agent/survey/survey.h"
#include "vlib/file/find/find.h"
#include "vlib/file/gzip/gzip.h"
#include "vlib/file/replace.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace {

// The form of a key the portal hands out; only such a key is worth scrubbing out of old logs.
bool agentRunIsAPIKey(const std::string& key) {
    static const re2::RE2 pattern("^[0-9a-zA-Z]{32}$");
    return RE2::FullMatch(key, pattern);
}

std::string agentRunExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string agentRunFolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

gostd::Result<std::string> agentRunPlatformUUID(const RunningConfigT& config) {
    auto device = config.HostInfo.Sources && config.HostInfo.Sources->runner
                      ? readIOPlatformExpertDevice(*config.HostInfo.Sources->runner)
                      : getIOPlatformExpertDevice();
    if (!device) return gostd::Unexpected(device.error());
    return device->IOPlatformUUID;
}

}  // namespace

void scrubLogs(const RunningConfigT& config) {
    const std::string key = config.Config().APIKey;
    const auto scrub = [&](std::string_view suffix, auto redact) {
        auto found = vlib::find::Suffix(config.RootDir, suffix, kScrubLogLimit);
        if (!found) {
            vlib::log::Warn(found.error());
            return;
        }
        for (const auto& path : *found) {
            if (auto redacted = redact(path, key); !redacted) vlib::log::Warn(redacted.error());
        }
    };
    scrub(".log", [](const std::string& path, std::string_view secret) { return vlib::file::Redact(path, secret); });
    scrub(".log.gz", [](const std::string& path, std::string_view secret) { return vlib::gzip::Redact(path, secret); });
}

void initialize(RunningConfigT& config, bool service, const AgentConfigT& overrideConfig,
                const std::vector<AgentOptions>& opts, const InitializeHooks& hooks) {
    config.OSstring = "darwin";
    config.ExeName = agentRunExecutablePath();
    config.BinDir = agentRunFolderOf(config.ExeName);
    config.RootDir = agentDirectory();
    for (const auto& option : opts) {
        if (option) option(config);
    }

    vlib::log::Infof("starting TarvelonAgent version %s", kAgentVersion);
    if (auto refreshed = UpdateHostInfo(config); !refreshed) vlib::log::Warn(refreshed.error());

    config.UpdateConfig([](AgentConfigT& current) {
        const AgentConfigT start = DefaultAgentConfig();
        current.AgentVersion = start.AgentVersion;
        current.APIUrl = start.APIUrl;
        current.NuvoUrl = start.NuvoUrl;
        current.AutorunProcessingDelay = global::ProcessingPause().count();
        current.IntervalGetTask = start.IntervalGetTask;
        current.IntervalRunSurvey = start.IntervalRunSurvey;
        current.IntervalCheckNuvo = start.IntervalCheckNuvo;
        current.SurveyVersion = start.SurveyVersion;
        current.Type = start.Type;
        current.ForcedSurveyInterval = start.ForcedSurveyInterval;
    });
    config.InitialSurvey = true;
    config.platformInitialize();

    if (auto loaded = config.Load(); !loaded && !service) vlib::log::Warn(loaded.error());
    config.UpdateConfig([&](AgentConfigT& current) {
        current.Debug = 0;
        current.Merge(&overrideConfig);
    });

    if (agentRunIsAPIKey(config.Config().APIKey)) scrubLogs(config);

    auto uuid = hooks.platformUUID ? hooks.platformUUID() : agentRunPlatformUUID(config);
    if (!uuid) vlib::log::Warnf("unable to get host unique id: %v", uuid.error());
    config.UpdateConfig([&](AgentConfigT& current) { current.HostUniqueId = uuid ? *uuid : std::string(); });

    config.updatePortal();
    config.establishIdentity();

    const AgentConfigT current = config.Config();
    if (service && (current.AgentID == 0 || current.ForceRegistration)) config.registerLoop();
    // The task registry (pending set and queue) and the default result handler come with the
    // record itself; an option may have replaced the handler.
}

gostd::Result<void> AgentRun(const AgentConfigT& overrideConfig, const std::vector<AgentOptions>& opts) {
    std::vector<AgentOptions> options = opts;
    options.push_back([](RunningConfigT& config) { config.bootTimeGetter = std::make_shared<systemBootTimeGetter>(); });
    // Lives as long as the process: the check-in, poller and task threads hold it until the end.
    auto* config = new RunningConfigT;
    initialize(*config, true, overrideConfig, options);
    config->UpdateConfig([](AgentConfigT& current) { current.VersionLog = agentDirectory() + "/version.log"; });
    Activity().Load();
    const bool firstRun = VersionLog(config);
    crashdump::StartWatcher();
    CreateSurveyContext(*config);

    NuvoThreadHooks nuvo;
    nuvo.cancelSurvey = [config] { CancelSurveyProcessing(*config); };
    std::thread([config, nuvo] { NuvoThread(*config, nuvo); }).detach();

    SurveyThread(*config, firstRun);
}

}  // namespace tarvelon::agent
