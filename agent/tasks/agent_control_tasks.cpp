#include "agent/tasks/agent_control_tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/global/global.h"
#include "agent/macos/sysex/network_extension_driver.h"
#include "agent/surveyloop/surveyloop.h"
#include "platform/gostd/format.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/log/log.h"
#include "vlib/power/power.h"
#include "vlib/vlib/system.h"

extern char** environ;

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

// The folder the process started in, taken before anything can change it (an empty text and the
// error when it could not be read).
struct agentControlStartDirectory {
    std::string path;
    std::optional<Error> failure;

    agentControlStartDirectory() {
        std::vector<char> buffer(PATH_MAX + 1);
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            path = buffer.data();
        } else {
            failure = gostd::Error::fromErrno(errno);
        }
    }
};
const agentControlStartDirectory agentControlStartDir;

std::string agentControlSystemExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

template <class P>
Result<void> agentControlDecode(const TaskT& task, P& params) {
    if (auto decoded = json::Unmarshal(task.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task.Params.bytes));
    }
    return {};
}

gostd::Time agentControlWholeSeconds(gostd::Time time) {
    time.nanoseconds = 0;
    return time;
}

// The agent's environment as it is, for the uninstall program.
std::vector<std::string> agentControlEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) variables.emplace_back(*entry);
    return variables;
}

}  // namespace

std::function<Result<gostd::Time>()> rebootLastShutdownTime = [] { return vlib::vlib::getLastShutdownTime(); };
std::function<Result<void>(int, std::string_view)> rebootRequest = [](int delaySeconds, std::string_view message) {
    return vlib::power::Reboot(delaySeconds, message);
};

std::string rebootMessageFor(std::uint64_t delaySeconds) {
    const std::string delay = delaySeconds < 120 ? gostd::Sprintf("%d seconds", delaySeconds)
                                                 : gostd::Sprintf("%d minutes", delaySeconds / 60);
    return gostd::Sprintf(
        "Your administrator has initiated a reboot of this system; this system will reboot in %s. Please save all of "
        "your work and log off.",
        delay);
}

Result<void> rebootTask::Process(RunningConfigT&) {
    rebootTaskParams params;
    if (auto decoded = agentControlDecode(task_, params); !decoded) return decoded;
    const std::uint64_t delay = params.RebootDelay.value_or(kDefaultRebootDelaySeconds);
    const std::string message =
        params.RebootMessage && !params.RebootMessage->empty() ? *params.RebootMessage : rebootMessageFor(delay);

    auto booted = rebootLastShutdownTime();
    if (!booted) return gostd::Unexpected(gostd::Errorf("error getting last shutdown time: %w", booted.error()));
    const gostd::Time boot = agentControlWholeSeconds(*booted);
    const gostd::Time created = agentControlWholeSeconds(params.TaskCreatedTime);
    if (created.isZero()) {
        return gostd::Unexpected(Error("cannot process reboot tasks with taskCreatedTime value of zero"));
    }
    if (boot.isZero()) return gostd::Unexpected(Error("system is returning a lastShutdownTime of zero"));

    // Booted after the task was made: this is the task coming back after its own restart.
    if (boot.unixSeconds > created.unixSeconds) return task_.SetResults(rebootTaskResult{boot.inLocal()});

    const int delaySeconds = static_cast<int>(std::min<std::uint64_t>(delay, INT_MAX));
    if (auto requested = rebootRequest(delaySeconds, message); !requested) return requested;
    // A host that restarts in time never gets past this wait.
    const auto wait =
        std::max<std::chrono::seconds>(std::chrono::seconds(2 * std::int64_t{delaySeconds}), std::chrono::seconds(10));
    auto& sleeper = sleeper_ != nullptr ? *sleeper_ : vlib::context::systemSleeper();
    sleeper.Sleep(vlib::context::Background(), wait);
    return gostd::Unexpected(Error("reboot request timed out"));
}

Result<std::string> agentExecutablePath(const RunningConfigT& config) {
    std::string path = config.ExeName.empty() ? agentControlSystemExecutable() : config.ExeName;
    if (path.empty()) return gostd::Unexpected(Error("cannot find executable path"));
    if (path.front() == '/') return path;
    if (agentControlStartDir.failure) return gostd::Unexpected(*agentControlStartDir.failure);
    if (path.starts_with("./")) path.erase(0, 2);
    return agentControlStartDir.path + "/" + path;
}

Result<void> UpdateAgent(const RunningConfigT& config, vlib::command::Runner& runner) {
    log::Infof("updating TarvelonAgent version %s", kAgentVersion);
    auto updated = [&]() -> Result<void> {
        auto executable = agentExecutablePath(config);
        if (!executable) return gostd::Unexpected(executable.error());
        auto ran = runner.ExecuteWithTimeout(kAgentControlCommandLimit, *executable, {"update"});
        if (!ran) return gostd::Unexpected(ran.error());
        return {};
    }();
    if (!updated) {
        vlib::bugsnag::Error("update failed", "updater", updated.error());
        log::Errorf("unable to update TarvelonAgent version %s: %v", kAgentVersion, updated.error());
    }
    return updated;
}

std::optional<Error> prepareForUninstall() {
    auto driver = sysex::NewNetworkExtensionDriver();
    if (!driver) return driver.error();
    auto prepared = (*driver)->PrepareForUninstall();
    (*driver)->Close();
    return prepared;
}

Result<void> UninstallAgent(const RunningConfigT& config, vlib::command::Runner& runner) {
    log::Infof("uninstalling TarvelonAgent version %s", kAgentVersion);
    std::string folder = config.BinDir;
    if (folder.empty()) {
        auto executable = agentExecutablePath(config);
        if (!executable) return gostd::Unexpected(executable.error());
        folder = executable->substr(0, executable->find_last_of('/'));
    }
    const std::string program = folder + "/Uninstall";
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return gostd::Unexpected(gostd::pathError("stat", program, errno));

    if (auto failed = prepareForUninstall()) {
        log::Warnf("Error in PrepareForUninstall, uninstall may fail: %v", *failed);
    }

    // By its absolute path, as an argument vector, with the agent's environment; in a session of
    // its own so that stopping the agent does not stop its removal.
    vlib::command::Command command;
    command.program = program;
    command.environment = agentControlEnvironment();
    command.newSession = true;
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), kAgentControlCommandLimit);
    auto ran = runner.Run(context, command);
    cancel();
    if (!ran) {
        log::Errorf("unable to uninstall TarvelonAgent version %s: %v", kAgentVersion, ran.error());
        return gostd::Unexpected(ran.error());
    }
    return {};
}

Result<void> updateTask::Process(RunningConfigT& config) {
    return UpdateAgent(config, runner_ != nullptr ? *runner_ : vlib::command::systemRunner());
}

Result<void> uninstallTask::Process(RunningConfigT& config) {
    auto uninstalled = UninstallAgent(config, runner_ != nullptr ? *runner_ : vlib::command::systemRunner());
    if (!uninstalled) return uninstalled;
    task_.Results = "Uninstall task completed successfully";
    return {};
}

Result<void> triggerSurveyTask::Process(RunningConfigT& config) {
    TriggerSurveyTaskParams params;
    if (auto decoded = agentControlDecode(task_, params); !decoded) return decoded;
    surveyloop::TriggerChannel* channel = channel_ != nullptr ? channel_ : &surveyloop::Default();
    config.TaskManager.startBackground([accelerated = params.AcceleratedProcessing, channel] {
        log::Info("triggering forced survey due to task");
        if (accelerated) global::SetAcceleratedProcessing(true);
        channel->TriggerSurvey(surveyloop::kForcedSurvey);
    });
    return {};
}

void addAgentControlTasks(TaskFactories& factories) {
    factories.common["reboot"] = [](TaskT task) { return std::make_shared<rebootTask>(std::move(task)); };
    factories.common["update"] = [](TaskT task) { return std::make_shared<updateTask>(std::move(task)); };
    factories.common["uninstall"] = [](TaskT task) { return std::make_shared<uninstallTask>(std::move(task)); };
    factories.common["trigger_survey"] = [](TaskT task) {
        return std::make_shared<triggerSurveyTask>(std::move(task));
    };
}

}  // namespace tarvelon::agent
