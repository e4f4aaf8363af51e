// tarvelon-system: the parts of a whole-system run that a shell script cannot do itself, on the
// root named by TARVELON_ROOT (which must be set, not "/").
//
//   tarvelon-system layout PORTAL_API_URL REPLAY_FILE
//       installs the application side under the root (see testing::SystemRoot), enrols it with the
//       portal, and writes the launchd property lists: the daemon's in the bundle's resources (for
//       `Tarvelon daemonctl install`), and two for the extension under /Library/LaunchDaemons,
//       "com.tarvelon.sysext.plist" and "com.tarvelon.sysext.replay.plist", the second playing the
//       recorded messages of REPLAY_FILE as the extension starts.
//   tarvelon-system portal SETTINGS_JSON
//       serves the test portal over HTTPS on 127.0.0.1 with a generated CA that the root trusts,
//       answering EDR syncs with SETTINGS_JSON; writes its API URL to <root>/var/run/portal.url and
//       what it received to <root>/var/run/portal.received ("name value" lines) until SIGTERM or
//       SIGINT, then exits 0.
//   tarvelon-system wait-extension
//       exits 0 once the extension's endpoint answers, 1 after a minute.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/security/code_signing.h"
#include "testing/cert_chain.h"
#include "testing/system_root.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

constexpr int kUsage = 64;

fnd::Value launchdJob(const std::string& label, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment = {}) {
    fnd::Value job = fnd::Value::object();
    job.set("Label", fnd::Value(label));
    fnd::Value::Array programArguments;
    for (const auto& argument : arguments) programArguments.emplace_back(argument);
    job.set("ProgramArguments", fnd::Value(programArguments));
    if (!environment.empty()) {
        fnd::Value variables = fnd::Value::object();
        for (const auto& [name, value] : environment) variables.set(name, fnd::Value(value));
        job.set("EnvironmentVariables", variables);
    }
    job.set("RunAtLoad", fnd::Value(true));
    return job;
}

int layout(const testing::TempRoot& root, const std::string& apiURL, const std::string& replay) {
    testing::SystemRoot system(
        root, {TARVELON_EXECUTABLE, SYSEXT_EXECUTABLE, VELMORA_EXECUTABLE, LAUNCHCTL_TOOL, SYSEXT_CALL});
    system.enrol(apiURL);
    const auto& bundle = system.bundle();
    root.writeFile(
        bundle.path + "/Contents/Resources/com.tarvelon.daemon.plist",
        fnd::writePropertyList(launchdJob("com.tarvelon.daemon", {bundle.executablePath(root), "daemonctl", "run"}),
                               fnd::PropertyListFormat::xml));
    const std::string extension = *bundle.systemExtensionExecutablePath(root);
    root.writeFile(
        "/Library/LaunchDaemons/com.tarvelon.sysext.plist",
        fnd::writePropertyList(launchdJob("com.tarvelon.sysext", {extension}), fnd::PropertyListFormat::xml));
    root.writeFile(
        "/Library/LaunchDaemons/com.tarvelon.sysext.replay.plist",
        fnd::writePropertyList(launchdJob("com.tarvelon.sysext", {extension}, {{"TARVELON_ES_REPLAY", replay}}),
                               fnd::PropertyListFormat::xml));
    return 0;
}

std::string summary(const testing::TestPortal& portal) {
    using Route = testing::TestPortal::Route;
    long noticed = 0;
    const auto notices = portal.journal(Route::notice);
    for (const auto& notice : notices) {
        const auto at = notice.query.find("events=");
        if (at != std::string::npos) noticed += std::strtol(notice.query.c_str() + at + 7, nullptr, 10);
    }
    std::size_t batches = 0;
    for (const auto& put : portal.journal(Route::storage)) batches += put.method == "PUT" ? 1 : 0;
    const auto events = testing::storedEvents(portal);
    std::string text = "syncs " + std::to_string(portal.journal(Route::sync).size()) + "\n";
    text += "batches " + std::to_string(batches) + "\n";
    text += "notices " + std::to_string(notices.size()) + "\n";
    text += "noticed_events " + std::to_string(noticed) + "\n";
    text += "events " + std::to_string(events.size()) + "\n";
    for (const auto& event : events) text += "event " + event + "\n";
    return text;
}

int servePortal(const testing::TempRoot& root, const std::string& settings) {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    // Blocked before any thread starts, so that only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    const testing::CertChain chain;
    testing::trustChain(chain);
    testing::TestPortal portal(chain);
    testing::serveEventSync(portal, settings, "demo-1");
    root.makeDirectory("/var/run");
    const std::string received = root("/var/run/portal.received");
    fnd::writeFileAtomically(received, summary(portal));
    fnd::writeFileAtomically(root("/var/run/portal.url"), portal.apiURL() + "\n");
    std::cerr << "Test portal serving at " << portal.apiURL() << std::endl;

    const timespec tick{0, 200'000'000};
    std::string last;
    for (;;) {
        const int signal = sigtimedwait(&stopping, nullptr, &tick);
        std::string now = summary(portal);
        if (now != last) {
            fnd::writeFileAtomically(received, now);
            last = std::move(now);
        }
        if (signal == SIGTERM || signal == SIGINT) break;
    }
    std::cerr << "Test portal stopping" << std::endl;
    return 0;
}

int waitForExtension(const testing::TempRoot& root) {
    const testing::ApplicationBundle bundle;
    const auto connection = common::ExtensionConnection::forApplication(
        fnd::Bundle(root(bundle.path)), platform::security::systemCodeIdentityProvider());
    const auto end = std::chrono::steady_clock::now() + testing::kSystemDeadline;
    for (;;) {
        try {
            connection.checkTamperProtection();
            return 0;
        } catch (const std::exception& error) {
            if (std::chrono::steady_clock::now() >= end) {
                std::cerr << "The extension does not answer: " << error.what() << std::endl;
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* rootVariable = std::getenv("TARVELON_ROOT");
    const std::string rootPath = rootVariable ? rootVariable : "";
    if (rootPath.empty() || rootPath == "/") {
        std::cerr << "tarvelon-system: TARVELON_ROOT must name a folder other than /" << std::endl;
        return kUsage;
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        const testing::TempRoot root(rootPath);
        if (arguments.size() == 3 && arguments[0] == "layout") return layout(root, arguments[1], arguments[2]);
        if (arguments.size() == 2 && arguments[0] == "portal") return servePortal(root, arguments[1]);
        if (arguments.size() == 1 && arguments[0] == "wait-extension") return waitForExtension(root);
    } catch (const std::exception& error) {
        std::cerr << "tarvelon-system: " << error.what() << std::endl;
        return 1;
    }
    std::cerr << "Usage: tarvelon-system layout PORTAL_API_URL REPLAY_FILE | portal SETTINGS_JSON | wait-extension"
              << std::endl;
    return kUsage;
}
