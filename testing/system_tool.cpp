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
//       It also registers agents (number 1001, a fresh API key), hands out the tasks `queue-task`
//       queued, and writes the agent service's and the updater's settings file (its portal,
//       check-in and update URLs, the CA and the pinned key of the chain, a free loopback port for
//       the updater's health endpoint, loopback addresses for everything else).
//   tarvelon-system agent-enrolment PORTAL_AGENT_API_URL ACCOUNT_KEY
//       replaces the enrolment record with one holding only the portal and the enrolment key, so
//       that the agent service registers as it starts.
//   tarvelon-system service-path PLIST SEARCH_PATH
//       gives the launchd job of PLIST the PATH SEARCH_PATH (the stand-ins of the root's tools).
//   tarvelon-system wait-extension
//       exits 0 once the extension's endpoint answers, 1 after a minute.
//   tarvelon-system queue-task TASK_JSON
//       queues a task ({"id": N, "type": "...", "params": {...}}) that the running portal hands out
//       with one of the agent's next pings; its result shows in portal.received as
//       "task_result N STATUS" and "task_body N BODY".
//   tarvelon-system flow NAME HOST PORT
//       offers the extension's content filter an outbound TCP flow to HOST:PORT and prints the
//       verdict: "allow", "drop", or "none" when no filter runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/config/agent_config.h"
#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"
#include "platform/security/code_signing.h"
#include "testing/cert_chain.h"
#include "testing/system_root.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

constexpr int kUsage = 64;
constexpr int kTaskInterval = 5;

// Tasks waiting for the agent's next ping, one JSON file each (written by `queue-task`).
std::string taskSpool() { return fnd::rootedPath("/var/run/portal-tasks"); }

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
    const auto registrations = portal.journal(Route::register_);

    std::string text = "syncs " + std::to_string(portal.journal(Route::sync).size()) + "\n";
    text += "batches " + std::to_string(batches) + "\n";
    text += "notices " + std::to_string(notices.size()) + "\n";
    text += "noticed_events " + std::to_string(noticed) + "\n";
    text += "events " + std::to_string(events.size()) + "\n";
    for (const auto& event : events) text += "event " + event + "\n";
    text += "registrations " + std::to_string(registrations.size()) + "\n";
    if (!registrations.empty()) text += "registration " + registrations.front().body + "\n";
    text += "pings " + std::to_string(portal.journal(Route::ping).size()) + "\n";
    text += "checkins " + std::to_string(portal.journal(Route::checkIn).size()) + "\n";
    // The task results the agent reported, in order: "task_result ID STATUS" and the whole body.
    std::size_t taskResults = 0;
    for (const auto& put : portal.journal(Route::taskResult)) {
        if (put.method != "PUT") continue;
        ++taskResults;
        const std::string id = put.path.substr(put.path.rfind('/') + 1);
        const auto body = nlohmann::json::parse(put.body, nullptr, false);
        std::string status = "?";
        if (body.is_object() && body.contains("task") && body["task"].is_object()) {
            status = body["task"].value("status", "?");
        }
        std::string flat = put.body;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        text += "task_result " + id + " " + status + "\n";
        text += "task_body " + id + " " + flat + "\n";
    }
    text += "task_results " + std::to_string(taskResults) + "\n";
    text += "surveys_announced " + std::to_string(portal.journal(Route::surveyAnnounce).size()) + "\n";
    const auto confirmed = portal.journal(Route::surveyConfirm);
    text += "surveys_confirmed " + std::to_string(confirmed.size()) + "\n";
    if (!confirmed.empty()) {
        // The first confirmed survey: its document's size and top-level sections.
        const auto document =
            portal.stored("survey-" + confirmed.front().path.substr(confirmed.front().path.rfind('/') + 1));
        if (document) {
            text += "survey_size " + std::to_string(document->size()) + "\n";
            std::string sections;
            const auto parsed = nlohmann::json::parse(*document, nullptr, false);
            if (parsed.is_object()) {
                for (const auto& [name, value] : parsed.items()) sections += (sections.empty() ? "" : ",") + name;
            }
            text += "survey_sections " + (sections.empty() ? std::string("?") : sections) + "\n";
        }
    }
    return text;
}

std::string freshKey() {
    std::random_device device;
    std::string key;
    for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[device() % 16];
    return key;
}

std::string hexDigest(const std::array<std::uint8_t, 32>& digest) {
    std::string text;
    char pair[3];
    for (const auto byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// A port of 127.0.0.1 free at this moment.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
    return port;
}

// The agent service's and the updater's settings: this portal, its chain's CA and pinned key, and
// every other address on the loopback (probes, resolver, error reports), so that nothing leaves
// the machine.
void writeAgentSettings(const testing::TempRoot& root, const testing::CertChain& chain,
                        const testing::TestPortal& portal) {
    const nlohmann::json settings = {
        {"portalAPIBaseURL", portal.agentAPIURL()},
        {"checkInURL", portal.checkInURL()},
        {"updateServerBaseURL", portal.updateServerURL()},
        {"trustedCertificates", root("/etc/ssl/certs/ca-certificates.crt")},
        {"pinnedFingerprint", hexDigest(chain.intermediate().publicKeyDigest())},
        {"portalDomain", testing::CertChain::kHostName},
        {"probeHostName", "localhost"},
        {"publicResolverAddress", "127.0.0.1"},
        {"publicResolverDNSPort", 9},
        {"errorReportingNotifyEndpoint", "http://127.0.0.1:9/"},
        {"errorReportingSessionsEndpoint", "http://127.0.0.1:9/"},
        {"updaterHealthPort", freeLoopbackPort()},
    };
    const std::string folder = common::agentDirectory().path();
    std::filesystem::create_directories(folder);
    fnd::writeFileAtomically(folder + "/Settings.json", settings.dump(2) + "\n");
}

int agentEnrolment(const std::string& apiURL, const std::string& accountKey) {
    // What the stand-ins of sw_vers and ioreg report of this machine.
    fnd::Value version = fnd::Value::object();
    version.set("ProductName", fnd::Value(std::string("macOS")));
    version.set("ProductVersion", fnd::Value(std::string("14.2.1")));
    version.set("ProductBuildVersion", fnd::Value(std::string("23C71")));
    const std::string versionFile = fnd::rootedPath("/System/Library/CoreServices/SystemVersion.plist");
    std::filesystem::create_directories(std::filesystem::path(versionFile).parent_path());
    fnd::writeFileAtomically(versionFile, fnd::writePropertyList(version, fnd::PropertyListFormat::xml));
    const std::string identity = fnd::rootedPath("/sys/class/dmi/id");
    std::filesystem::create_directories(identity);
    const std::string uuid = freshKey();
    fnd::writeFileAtomically(identity + "/product_uuid", uuid.substr(0, 8) + "-" + uuid.substr(8, 4) + "-" +
                                                             uuid.substr(12, 4) + "-" + uuid.substr(16, 4) + "-" +
                                                             uuid.substr(20, 12) + "\n");
    fnd::writeFileAtomically(identity + "/product_serial", "DEMO" + uuid.substr(0, 8) + "\n");
    fnd::writeFileAtomically(identity + "/product_name", std::string("Macmini9,1\n"));
    fnd::writeFileAtomically(identity + "/sys_vendor", std::string("Apple Inc.\n"));
    common::AgentConfig record;
    record.apiURLString = apiURL;
    record.accountKey = accountKey;
    fnd::Value plist = fnd::parsePropertyList(fnd::encodePropertyList(record));
    // Tasks are fetched every few seconds, so that the demo's tasks run at once.
    plist.set("IntervalGetTask", fnd::Value(static_cast<std::int64_t>(kTaskInterval)));
    fnd::writeFileAtomically(common::agentDirectory().appendingPathComponent("AgentConfig.plist").path(),
                             fnd::writePropertyList(plist, fnd::PropertyListFormat::xml));
    return 0;
}

int servicePath(const std::string& plist, const std::string& searchPath) {
    fnd::Value job = fnd::parsePropertyList(fnd::readFile(plist));
    fnd::Value variables = job.find("EnvironmentVariables") ? *job.find("EnvironmentVariables") : fnd::Value::object();
    variables.set("PATH", fnd::Value(searchPath));
    job.set("EnvironmentVariables", variables);
    fnd::writeFileAtomically(plist, fnd::writePropertyList(job, fnd::PropertyListFormat::xml));
    return 0;
}

// Each task `queue-task` left in the spool becomes the reply to one of the agent's next pings, in
// the order of their names.
void handOutQueuedTasks(testing::TestPortal& portal) {
    std::error_code error;
    std::vector<std::filesystem::path> queued;
    for (const auto& entry : std::filesystem::directory_iterator(taskSpool(), error)) {
        if (entry.path().extension() == ".json") queued.push_back(entry.path());
    }
    std::sort(queued.begin(), queued.end());
    for (const auto& path : queued) {
        const std::string task = fnd::readFile(path.string());
        portal.enqueue(testing::TestPortal::Route::ping, testing::TestPortal::Reply(201, "{\"tasks\":[" + task + "]}"));
        std::filesystem::remove(path, error);
        std::cerr << "Handing out task " << task << std::endl;
    }
}

// Puts one task (a JSON object with "id", "type" and "params") in the spool for the portal.
int queueTask(const std::string& task) {
    const auto parsed = nlohmann::json::parse(task, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer() ||
        !parsed.contains("type") || !parsed["type"].is_string()) {
        std::cerr << "tarvelon-system: a task is a JSON object with an integer \"id\" and a \"type\"" << std::endl;
        return kUsage;
    }
    std::filesystem::create_directories(taskSpool());
    char name[32];
    std::snprintf(name, sizeof name, "/%020lld.json", static_cast<long long>(parsed["id"].get<std::int64_t>()));
    fnd::writeFileAtomically(taskSpool() + name, parsed.dump());
    return 0;
}

// Offers the extension's content filter a flow and prints its verdict.
int flow(const std::string& name, const std::string& host, const std::string& port) {
    std::cout << testing::offerFlow(name, host, port) << std::endl;
    return 0;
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
    portal.setDefault(testing::TestPortal::Route::register_,
                      {201, R"({"agent":{"id":1001,"api_key":")" + freshKey() + R"("}})"});
    writeAgentSettings(root, chain, portal);
    // Each announced survey gets a time of its own and storage under "survey-<time>".
    portal.setResponder(testing::TestPortal::Route::surveyAnnounce, [&portal](const testing::TestPortal::Recorded&) {
        static std::atomic<long> nextTime{1800000000};
        const long time = nextTime++;
        return testing::TestPortal::Reply(201, R"({"survey_time":)" + std::to_string(time) + R"(,"presigned_url":")" +
                                                   portal.storageURL("survey-" + std::to_string(time)) + R"("})");
    });
    root.makeDirectory("/var/run");
    const std::string received = root("/var/run/portal.received");
    fnd::writeFileAtomically(received, summary(portal));
    fnd::writeFileAtomically(root("/var/run/portal.url"), portal.apiURL() + "\n");
    std::cerr << "Test portal serving at " << portal.apiURL() << std::endl;

    const timespec tick{0, 200'000'000};
    std::string last;
    for (;;) {
        const int signal = sigtimedwait(&stopping, nullptr, &tick);
        handOutQueuedTasks(portal);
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
        if (arguments.size() == 3 && arguments[0] == "agent-enrolment") {
            return agentEnrolment(arguments[1], arguments[2]);
        }
        if (arguments.size() == 3 && arguments[0] == "service-path") return servicePath(arguments[1], arguments[2]);
        if (arguments.size() == 1 && arguments[0] == "wait-extension") return waitForExtension(root);
        if (arguments.size() == 2 && arguments[0] == "queue-task") return queueTask(arguments[1]);
        if (arguments.size() == 4 && arguments[0] == "flow") return flow(arguments[1], arguments[2], arguments[3]);
    } catch (const std::exception& error) {
        std::cerr << "tarvelon-system: " << error.what() << std::endl;
        return 1;
    }
    std::cerr << "Usage: tarvelon-system layout PORTAL_API_URL REPLAY_FILE | portal SETTINGS_JSON | agent-enrolment "
                 "PORTAL_AGENT_API_URL ACCOUNT_KEY | service-path PLIST SEARCH_PATH | wait-extension | queue-task "
                 "TASK_JSON | "
                 "flow NAME HOST PORT"
              << std::endl;
    return kUsage;
}
