// TarvelonAgent: the agent's launch daemon and the command-line tool that installers,
// administrators and the update helper run. The first argument names a command (any letter case);
// anything else is service mode, whose first argument after the flags is a service verb. Exit
// statuses are what the update helper reads: launchctl's own numbers pass through unchanged.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_run.h"
#include "agent/diagnose/diagnose.h"
#include "agent/registration.h"
#include "agent/svc/svc.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/flag.h"
#include "platform/launchd/service.h"
#include "updater/update_routine.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/bugsnag/crash_monitor.h"
#include "vlib/context/context.h"
#include "vlib/log/log.h"
#include "vlib/log/rotating_file.h"
#include "vlib/settings/settings.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::agent {
namespace {

namespace gostd = platform::gostd;
namespace launchd = platform::launchd;

constexpr const char* kVersion = "0.14.182";
constexpr const char* kServiceName = "com.tarvelon.TarvelonAgent";
constexpr const char* kLogFile = "TarvelonAgent.log";
constexpr const char* kUpdateLogFile = "vUpdate.log";
constexpr const char* kPanicLogFile = "TarvelonAgentPanic.log";
// Crash texts of the runtime running out of memory are only logged: a report could not help.
constexpr const char* kOutOfMemoryCrash = "out of memory allocating heap arena";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Points the logger at a log file of the agent directory, then takes the installation's settings
// (which the log records when it refuses them).
void startLog(const std::string& fileName) {
    if (!fileName.empty()) {
        vlib::log::SetOutput(std::make_shared<vlib::log::RotatingFileWriter>(agentDirectory() + "/" + fileName));
    }
    vlib::settings::LoadFile();
}

// Whatever the runtime prints when the process dies lands in the panic log. The crash watcher's
// worker keeps the pipe to its watcher instead: the watcher relays that text into its own standard
// error (this same file) and reports it, so a crash is both kept here and reported.
void redirectOutputToPanicLog() {
    if (vlib::bugsnag::isCrashWorker()) return;
    const std::string path = agentDirectory() + "/" + kPanicLogFile;
    platform::foundation::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(file.get(), STDOUT_FILENO);
    ::dup2(file.get(), STDERR_FILENO);
}

gostd::FlagSet& getAgentConfigureFlags(gostd::FlagSet& flags, AgentConfigT& config, bool& force) {
    flags.StringVar(&config.AccountKey, "account-key", "", "The account key to use for this agent");
    flags.StringVar(&config.APIUrl, "api-url", "", "The URL to use for the portal API");
    flags.StringVar(&config.NuvoUrl, "nuvo-url", "", "The URL to Be Good!");
    flags.StringVar(&config.OrganizationKey, "organization-key", "", "The organization key for this agent");
    flags.StringVar(&config.Tags, "tags", "", "The tags for this agent");
    flags.BoolVar(&force, "force", false, "Force overwriting the current agent configuration");
    return flags;
}

gostd::Result<void> configureAgent(const std::vector<std::string>& arguments) {
    AgentConfigT flagged;
    bool force = false;
    gostd::FlagSet flags("AgentConfigure");
    getAgentConfigureFlags(flags, flagged, force);
    if (auto parsed = flags.Parse(arguments); !parsed) {
        return gostd::Unexpected(gostd::Errorf("unable to parse configuration: %w", parsed.error()));
    }
    RunningConfigT config;
    if (auto loaded = config.Load(); !loaded && !loaded.error().is(gostd::ErrorKind::notExist)) {
        return gostd::Unexpected(gostd::Errorf("unable to fetch configuration: %w", loaded.error()));
    }
    config.UpdateConfig([&](AgentConfigT& current) { current.Merge(&flagged); });
    if (auto persisted = TryPersistInitialAgentConfig(config, force); !persisted) {
        return gostd::Unexpected(gostd::Errorf("unable to persist configuration: %w", persisted.error()));
    }
    return {};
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

// The service program launchd runs: the agent on a thread of its own; the process ends after Stop.
launchd::ServiceProgram program(const AgentConfigT& overrides, const std::vector<AgentOptions>& opts) {
    launchd::ServiceProgram hooks;
    hooks.Start = [overrides, opts]() -> std::optional<std::string> {
        std::thread([overrides, opts] {
            if (auto ran = AgentRun(overrides, opts); !ran) vlib::log::Error(ran.error());
        }).detach();
        return std::nullopt;
    };
    hooks.Stop = []() -> std::optional<std::string> {
        vlib::log::Infof("stopping TarvelonAgent version %s", kVersion);
        return std::nullopt;
    };
    return hooks;
}

launchd::ServiceDefinition serviceDefinition() {
    launchd::ServiceDefinition definition;
    definition.Name = kServiceName;
    definition.DisplayName = "Tarvelon Agent Service";
    definition.Description = "Protects your computer by detecting the malicious footholds used by hackers.";
    definition.WorkingDirectory = agentDirectory();
    definition.KeepAlive = true;
    definition.RunAtLoad = true;
    definition.LaunchdConfig = launchd::standardPropertyList;
    return definition;
}

[[noreturn]] void serviceMode(const std::vector<std::string>& arguments) {
    redirectOutputToPanicLog();
    startLog(kLogFile);
    vlib::log::Debug("overriding agent config");
    auto overrides = overrideConfig(arguments);
    if (!overrides) vlib::log::Fatalf(2, "unable to override agent config: %v", overrides.error());

    vlib::bugsnag::Configure("TarvelonAgent", kVersion, "agent crash", vlib::settings::Get().errorReportingAPIKey,
                             {vlib::bugsnag::WithReportFilter([](const std::string& text) {
                                 return text.find(kOutOfMemoryCrash) != std::string::npos;
                             })});

    if (overrides->config.Console) {
        auto ran = AgentRun(overrides->config, overrides->options);
        vlib::log::Fatalf(1, "%v", ran ? gostd::Error("the agent service ended") : ran.error());
    }

    // The service-name option: nothing to set on the record.
    overrides->options.push_back([](RunningConfigT&) {});
    const launchd::LaunchdService service(serviceDefinition(), program(overrides->config, overrides->options));

    if (!overrides->arguments.empty()) {
        const std::string verb = lower(overrides->arguments[0]);
        vlib::log::Infof("sending %s command to TarvelonAgent service", verb);
        if (verb == "install") svc::InstallHook(kServiceName);
        if (verb == "uninstall") {
            if (auto notified = UninstallNotification(overrides->options); !notified) {
                vlib::log::Errorf("unable to uninstall TarvelonAgent service: %v", notified.error());
            }
        }
        if (auto failure = service.Control(verb)) {
            if (verb == "install" && failure->find("already exists") != std::string::npos) std::exit(0);
            const gostd::Error error(*failure);
            vlib::log::Fatalf(svc::GetErrorCode(error), "unable to send %s command to TarvelonAgent service: %v", verb,
                              error);
        }
        std::exit(0);
    }
    if (auto failure = service.Run()) vlib::log::Fatalf(1, "%v", gostd::Error(*failure));
    std::exit(0);
}

int configureCommand(const std::vector<std::string>& arguments) {
    startLog(kLogFile);
    vlib::log::Info("configuring TarvelonAgent service");
    if (auto configured = configureAgent(arguments); !configured) {
        vlib::log::Errorf("unable to configure TarvelonAgent service: %v", configured.error());
        return 2;
    }
    return 0;
}

int registerCommand() {
    startLog(kLogFile);
    vlib::log::Info("registering TarvelonAgent service");
    if (auto registered = Register(nullptr); !registered) {
        vlib::log::Errorf("unable to register TarvelonAgent service: %v", registered.error());
        return 3;
    }
    return 0;
}

int updateCommand() {
    startLog(kUpdateLogFile);
    vlib::useragent::Initialize("Tarvelon-Agent", kVersion, "darwin");
    if (auto failed = updater::Update()) {
        vlib::log::Error(*failed);
        std::cerr << failed->text() << std::endl;
        return 1;
    }
    return 0;
}

// SIGINT cancels the diagnosis while it runs.
std::atomic<int> interruptWriter{-1};
extern "C" void onInterrupt(int) {
    const int saved = errno;
    const int writer = interruptWriter.load();
    if (writer >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(writer, &byte, 1);
    }
    errno = saved;
}

int diagnoseCommand(const std::vector<std::string>& arguments) {
    startLog({});
    gostd::FlagSet flags("diagnose");
    std::string output;
    flags.StringVar(&output, "output", "tarvelon_diagnose_result.log", "path to write diagnostic log results");
    flags.StringVar(&output, "o", "tarvelon_diagnose_result.log", "shorthand for --output");
    if (auto parsed = flags.Parse(arguments); !parsed) return parsed.error().is(gostd::ErrHelp()) ? 0 : 1;

    auto [context, cancel] = vlib::context::WithCancel(vlib::context::Background());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
    platform::foundation::FileDescriptor reader(fds[0]);
    platform::foundation::FileDescriptor writer(fds[1]);
    interruptWriter.store(writer.get());
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGINT, &action, &previous);
    std::thread watcher([&reader, cancel = cancel] {
        char byte = 0;
        ssize_t n;
        while ((n = ::read(reader.get(), &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1 && byte == 1) cancel();
    });
    auto diagnosed = diagnose::RunDiagnoseConsole(context, output);
    ::sigaction(SIGINT, &previous, nullptr);
    interruptWriter.store(-1);
    const char done = 0;
    [[maybe_unused]] const ssize_t n = ::write(writer.get(), &done, 1);
    watcher.join();
    cancel();
    if (!diagnosed) {
        std::cerr << diagnosed.error().text() << std::endl;
        return 1;
    }
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string command = arguments.empty() ? std::string() : lower(arguments[0]);
    const std::vector<std::string> rest = arguments.empty()
                                              ? std::vector<std::string>()
                                              : std::vector<std::string>(arguments.begin() + 1, arguments.end());
    if (command == "configure") return configureCommand(rest);
    if (command == "register") return registerCommand();
    if (command == "update") return updateCommand();
    if (command == "diagnose") return diagnoseCommand(rest);
    serviceMode(arguments);
}

}  // namespace
}  // namespace tarvelon::agent

int main(int argc, char** argv) { return tarvelon::agent::run(argc, argv); }
