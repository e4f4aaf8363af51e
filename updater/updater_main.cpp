// TarvelonUpdater: the updater's launch daemon (no argument), its package update mode (`update`,
// any letter case) and the service verbs install, uninstall, start, stop and restart. Exit statuses
// of the verbs are what the update helper reads: launchctl's own numbers pass through.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/launchd/service.h"
#include "updater/service_status.h"
#include "updater/updater.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/log/log.h"
#include "vlib/log/rotating_file.h"
#include "vlib/settings/settings.h"
#include "vlib/svc/svc.h"
#include "vlib/update/routine.h"

namespace tarvelon::updater {
namespace {

namespace gostd = platform::gostd;
namespace launchd = platform::launchd;

constexpr const char* kLogFile = "TarvelonUpdater.log";
constexpr const char* kUpdateLogFile = "vUpdate.log";

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void startUpdaterLog(const std::string& fileName) {
    vlib::log::SetOutput(
        std::make_shared<vlib::log::RotatingFileWriter>(vlib::registerconfig::AgentDirectory() + "/" + fileName));
    vlib::settings::LoadFile();
}

// The program launchd runs: the loop on a task of its own, which the process does not wait for.
launchd::ServiceProgram program() {
    launchd::ServiceProgram hooks;
    hooks.Start = []() -> std::optional<std::string> {
        std::thread([] {
            static Updater updater;
            updater.RunUpdate();
        }).detach();
        return std::nullopt;
    };
    hooks.Stop = []() -> std::optional<std::string> {
        vlib::log::Infof("stopping TarvelonUpdater version %s", kUpdaterVersion);
        return std::nullopt;
    };
    return hooks;
}

// The package update mode. It sets no User-Agent identity of its own.
int updateMode() {
    startUpdaterLog(kUpdateLogFile);
    if (auto failed = vlib::update::Update()) {
        vlib::log::Error(*failed);
        std::cerr << failed->text() << std::endl;
        return 1;
    }
    return 0;
}

[[noreturn]] void serviceControl(const launchd::LaunchdService& service, const std::string& verb) {
    vlib::log::Infof("sending %s command to TarvelonUpdater service", verb);
    // The hook's check ignores case; the wrapper gets the verb as given and knows only lower case.
    if (lowerCase(verb) == "install") vlib::svc::InstallHook(kUpdaterServiceLabel);
    if (auto failure = service.Control(verb)) {
        if (lowerCase(verb) == "install" && failure->find("already exists") != std::string::npos) std::exit(0);
        const gostd::Error error(*failure);
        vlib::log::Fatalf(vlib::svc::GetErrorCode(error), "unable to send %s command to TarvelonUpdater service: %v",
                          verb, error);
    }
    std::exit(0);
}

int run(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!arguments.empty() && lowerCase(arguments[0]) == "update") return updateMode();

    startUpdaterLog(kLogFile);
    vlib::bugsnag::Configure("TarvelonUpdater", kUpdaterVersion, "updater crash",
                             vlib::settings::Get().errorReportingAPIKey);
    const launchd::LaunchdService service(GetUpdaterServiceConfig(), program());
    if (!arguments.empty()) serviceControl(service, arguments[0]);
    if (auto failure = service.Run()) vlib::log::Fatalf(1, "%v", gostd::Error(*failure));
    return 0;
}

}  // namespace
}  // namespace tarvelon::updater

int main(int argc, char** argv) { return tarvelon::updater::run(argc, argv); }
