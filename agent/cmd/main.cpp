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
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/service_mode.h"
#include "agent/config/agent_config.h"
#include "agent/diagnose/diagnose.h"
#include "agent/portal/registration.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/flag.h"
#include "vlib/context/context.h"
#include "vlib/log/log.h"
#include "vlib/update/routine.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::agent {
namespace {

namespace gostd = platform::gostd;

constexpr const char* kUpdateLogFile = "vUpdate.log";

using cmd::kAgentLogFile;
using cmd::startAgentLog;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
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

int configureCommand(const std::vector<std::string>& arguments) {
    startAgentLog(kAgentLogFile);
    vlib::log::Info("configuring TarvelonAgent service");
    if (auto configured = configureAgent(arguments); !configured) {
        vlib::log::Errorf("unable to configure TarvelonAgent service: %v", configured.error());
        return 2;
    }
    return 0;
}

int registerCommand() {
    startAgentLog(kAgentLogFile);
    vlib::log::Info("registering TarvelonAgent service");
    if (auto registered = Register(nullptr); !registered) {
        vlib::log::Errorf("unable to register TarvelonAgent service: %v", registered.error());
        return 3;
    }
    return 0;
}

int updateCommand() {
    startAgentLog(kUpdateLogFile);
    vlib::useragent::Initialize("Tarvelon-Agent", kAgentVersion, "darwin");
    if (auto failed = vlib::update::Update()) {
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
    startAgentLog({});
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
    cmd::serviceMode(arguments);
}

}  // namespace
}  // namespace tarvelon::agent

int main(int argc, char** argv) { return tarvelon::agent::run(argc, argv); }
