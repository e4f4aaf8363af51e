#include "agent/cmd/service_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "agent/run/task_loop.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/flag.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/bugsnag/crash_monitor.h"
#include "vlib/log/log.h"
#include "vlib/log/rotating_file.h"
#include "vlib/settings/settings.h"
#include "vlib/svc/svc.h"

namespace tarvelon::agent::cmd {

namespace {

namespace launchd = platform::launchd;

// Crash texts of the runtime running out of memory are only logged: a report could not help.
constexpr const char* kOutOfMemoryCrash = "out of memory allocating heap arena";

std::string lowerVerb(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whatever the runtime prints when the process dies lands in the panic log. The crash watcher's
// worker keeps the pipe to its watcher instead: the watcher relays that text into its own standard
// error (this same file) and reports it, so a crash is both kept here and reported.
void redirectOutputToPanicLog() {
    if (vlib::bugsnag::isCrashWorker()) return;
    const std::string path = agentDirectory() + "/" + kAgentPanicLogFile;
    platform::foundation::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(file.get(), STDOUT_FILENO);
    ::dup2(file.get(), STDERR_FILENO);
}

struct Overrides {
    AgentConfigT config;
    std::vector<AgentOptions> options;
    std::vector<std::string> arguments;
};

gostd::Result<Overrides> overrideConfig(const std::vector<std::string>& arguments) {
    Overrides result;
    gostd::FlagSet flags("AgentConfigOverride");
    flags.SetOutput(gostd::FlagSet::Discard());
    flags.BoolVar(&result.config.Console, "console", false,
                  "Whether or not to run with output to the console (otherwise runs as a service)");
    if (auto parsed = flags.Parse(arguments); !parsed) return gostd::Unexpected(parsed.error());
    result.arguments = flags.Args();
    return result;
}

[[noreturn]] void controlService(const launchd::LaunchdService& service, const std::string& verb,
                                 const std::vector<AgentOptions>& options, const ServiceModeHooks& hooks) {
    vlib::log::Infof("sending %s command to TarvelonAgent service", verb);
    if (verb == "install") vlib::svc::InstallHook(kAgentServiceName);
    if (verb == "uninstall") {
        // The portal hears of the uninstallation while the agent's credentials are still in place.
        if (auto notified = hooks.uninstallNotification(options); !notified) {
            vlib::log::Errorf("unable to uninstall TarvelonAgent service: %v", notified.error());
        }
    }
    if (auto failure = service.Control(verb)) {
        if (verb == "install" && failure->find("already exists") != std::string::npos) std::exit(0);
        const gostd::Error error(*failure);
        vlib::log::Fatalf(vlib::svc::GetErrorCode(error), "unable to send %s command to TarvelonAgent service: %v",
                          verb, error);
    }
    std::exit(0);
}

}  // namespace

program::program(AgentConfigT overrideConfig, std::vector<AgentOptions> opts, AgentRunFunction runAgent)
    : overrideConfig(std::move(overrideConfig)), opts(std::move(opts)), runAgent_(std::move(runAgent)) {}

std::optional<std::string> program::Start() const {
    std::thread([overrideConfig = overrideConfig, opts = opts, runAgent = runAgent_] {
        if (auto ran = runAgent(overrideConfig, opts); !ran) vlib::log::Error(ran.error());
    }).detach();
    return std::nullopt;
}

std::optional<std::string> program::Stop() const {
    vlib::log::Infof("stopping TarvelonAgent version %s", kAgentVersion);
    return std::nullopt;
}

gostd::Result<void> program::run() const { return runAgent_(overrideConfig, opts); }

launchd::ServiceProgram program::hooks() const {
    launchd::ServiceProgram hooks;
    hooks.Start = [self = *this] { return self.Start(); };
    hooks.Stop = [self = *this] { return self.Stop(); };
    return hooks;
}

launchd::ServiceDefinition agentServiceDefinition() {
    launchd::ServiceDefinition definition;
    definition.Name = kAgentServiceName;
    definition.DisplayName = "Tarvelon Agent Service";
    definition.Description = "Protects your computer by detecting the malicious footholds used by hackers.";
    definition.WorkingDirectory = agentDirectory();
    definition.KeepAlive = true;
    definition.RunAtLoad = true;
    definition.LaunchdConfig = launchd::standardPropertyList;
    return definition;
}

void startAgentLog(const std::string& fileName) {
    if (!fileName.empty()) {
        vlib::log::SetOutput(std::make_shared<vlib::log::RotatingFileWriter>(agentDirectory() + "/" + fileName));
    }
    vlib::settings::LoadFile();
}

void serviceMode(const std::vector<std::string>& arguments, const ServiceModeHooks& hooks) {
    redirectOutputToPanicLog();
    startAgentLog(kAgentLogFile);
    vlib::log::Debug("overriding agent config");
    auto overrides = overrideConfig(arguments);
    if (!overrides) vlib::log::Fatalf(2, "unable to override agent config: %v", overrides.error());

    vlib::bugsnag::Configure("TarvelonAgent", kAgentVersion, "agent crash", vlib::settings::Get().errorReportingAPIKey,
                             {vlib::bugsnag::WithReportFilter([](const std::string& text) {
                                 return text.find(kOutOfMemoryCrash) != std::string::npos;
                             })});

    if (overrides->config.Console) {
        const program foreground(overrides->config, overrides->options, hooks.run);
        auto ran = foreground.run();
        vlib::log::Fatalf(1, "%v", ran ? gostd::Error("the agent service ended") : ran.error());
    }

    // The service-name option: nothing to set on the record.
    overrides->options.push_back([](RunningConfigT&) {});
    const program service(overrides->config, overrides->options, hooks.run);
    const launchd::LaunchdService launchdService(agentServiceDefinition(), service.hooks());

    if (!overrides->arguments.empty()) {
        controlService(launchdService, lowerVerb(overrides->arguments[0]), overrides->options, hooks);
    }
    if (auto failure = launchdService.Run()) vlib::log::Fatalf(1, "%v", gostd::Error(*failure));
    // Stopped by launchd: the agent's threads are still running, so no destructor may run under them.
    exitService(0);
}

}  // namespace tarvelon::agent::cmd
