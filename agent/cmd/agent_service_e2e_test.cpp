// The agent service end to end: the built TarvelonAgent installed and started through the
// launchctl stand-in in a temporary root, against the HTTPS test portal (its authority and pin in
// the settings file) and the real daemon with its extension. Unregistered, the agent registers,
// verifies, pings, checks in, runs the containment tasks the portal hands it through the daemon and
// reports each, while the extension's content filter refuses and allows flows accordingly; SIGTERM
// ends it with 0, and the `uninstall` verb tells the portal.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/agent_config.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/cert_chain.h"
#include "testing/child_process.h"
#include "testing/dns_stub.h"
#include "testing/system_root.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::agent {
namespace {

namespace fnd = platform::foundation;
using ::testing::HasSubstr;
using testing::TestPortal;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentDir = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kServiceTarget = "system/com.tarvelon.TarvelonAgent";
constexpr const char* kAPIKey = "E2e0123456789abcdef0123456789abc";
constexpr const char* kRules =
    R"([{"id":"portal","action":"allow","remoteEndpointHostname":"127.0.0.1"},{"id":"rest","action":"block"}])";

bool agentServiceEventually(const std::function<bool()>& condition,
                            std::chrono::seconds deadline = testing::kSystemDeadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

std::string agentServicePin(const testing::IssuedCertificate& certificate) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : certificate.publicKeyDigest()) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

// A loopback address of this process's own with port 80 listening, where the agent's network probe
// connects (to the public resolver's port 80): the probe succeeds at once instead of retrying for
// ten seconds against a closed port. Binding port 80 takes privilege; without it the address is
// 127.0.0.1 and the probes only take longer. Connections wait in the backlog unaccepted.
struct ProbeListener {
    ProbeListener() {
        const auto pid = static_cast<unsigned>(::getpid());
        const std::string own = "127." + std::to_string(1 + (pid >> 16) % 254) + "." +
                                std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        if (socket_ >= 0 && ::inet_pton(AF_INET, own.c_str(), &address.sin_addr) == 1 &&
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket_, 256) == 0) {
            host = own;
        }
    }
    ~ProbeListener() {
        if (socket_ >= 0) ::close(socket_);
    }
    ProbeListener(const ProbeListener&) = delete;
    ProbeListener& operator=(const ProbeListener&) = delete;

    std::string host = "127.0.0.1";

private:
    int socket_ = -1;
};

std::string pingReplyWith(int id, const std::string& type, const std::string& params) {
    return R"({"tasks":[{"id":)" + std::to_string(id) + R"(,"type":")" + type + R"(","params":)" + params + "}]}";
}

class AgentServiceEndToEnd : public ::testing::Test {
protected:
    AgentServiceEndToEnd() {
        // The agent leaves the launchctl stand-in's session, so its end comes back to this process.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        testing::trustChain(chain);
        root.makeDirectory(kAgentDir);
        const nlohmann::json settings = {
            {"errorReportingNotifyEndpoint", "http://127.0.0.1:9/"},
            {"errorReportingSessionsEndpoint", "http://127.0.0.1:9/"},
            {"portalAPIBaseURL", portal.agentAPIURL()},
            {"checkInURL", portal.checkInURL()},
            {"trustedCertificates", root.writeFile("/trusted.pem", chain.rootPem())},
            {"pinnedFingerprint", agentServicePin(chain.intermediate())},
            {"publicResolverAddress", probes.host},
            {"publicResolverDNSPort", resolver.port()},
            {"probeHostName", "localhost"},
            {"portalDomain", testing::CertChain::kHostName},
            {"updaterHealthPort", 0},
        };
        const std::string path = root.writeFile(std::string(kAgentDir) + "/Settings.json", settings.dump());
        ::chmod(path.c_str(), 0600);

        // Configured but not registered; short task passes.
        AgentConfigT config;
        config.AccountKey = "acct";
        config.APIUrl = portal.agentAPIURL();
        config.NuvoUrl = portal.checkInURL();
        config.IntervalGetTask = 5;
        config.IntervalCheckNuvo = 1;
        EXPECT_TRUE(writePlistConfigToPath(config, configFile(agentDirectory())));

        root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                       R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                       R"(<key>ProductBuildVersion</key><string>23C71</string>)"
                       R"(<key>ProductName</key><string>macOS</string>)"
                       R"(<key>ProductVersion</key><string>14.2</string></dict></plist>)");
        // The stand-ins find their root from the path they are run by.
        root.makeDirectory("/usr/bin");
        std::filesystem::create_symlink(SW_VERS_TOOL, root("/usr/bin/sw_vers"));
        std::filesystem::create_symlink(IOREG_TOOL, root("/usr/bin/ioreg"));

        portal.enqueue(TestPortal::Route::register_,
                       TestPortal::Reply(201, std::string(R"({"agent":{"id":42,"api_key":")") + kAPIKey + "\"}}"));
        previousPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", (root("/bin") + ":" + previousPath_).c_str(), 1);
    }

    ~AgentServiceEndToEnd() override {
        if (agentPid_ > 0 && ::kill(agentPid_, 0) == 0) {
            ::kill(agentPid_, SIGKILL);
            ::waitpid(agentPid_, nullptr, 0);
        }
        ::setenv("PATH", previousPath_.c_str(), 1);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    static testing::SystemExecutables executables() {
        return {TARVELON_EXECUTABLE, SYSEXT_EXECUTABLE, VELMORA_EXECUTABLE, LAUNCHCTL_TOOL, SYSEXT_CALL};
    }

    testing::ProcessResult agent(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), TARVELON_AGENT);
        return testing::runProcess(arguments);
    }

    // The pid the launchctl stand-in reports for the running service, if any.
    std::optional<pid_t> servicePid() const {
        const auto printed = testing::runProcess({root("/bin/launchctl"), "print", kServiceTarget});
        const auto at = printed.standardOutput.find("\tpid = ");
        if (at == std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::stol(printed.standardOutput.substr(at + 7)));
    }

    std::string agentFile(const std::string& name) const { return root(std::string(kAgentDir) + "/" + name); }
    std::string logs() const {
        std::string text;
        for (const char* name : {"TarvelonAgent.log", "TarvelonAgentPanic.log"}) {
            if (fnd::fileExists(agentFile(name)))
                text += std::string("--- ") + name + "\n" + fnd::readFile(agentFile(name));
        }
        return text;
    }

    // The result the agent PUT for the task, once it came.
    std::optional<nlohmann::json> taskResult(int id) const {
        for (const auto& put : portal.journal(TestPortal::Route::taskResult)) {
            if (put.method == "PUT" && put.path == "/api/v1/tasks/" + std::to_string(id)) {
                return nlohmann::json::parse(put.body, nullptr, false);
            }
        }
        return std::nullopt;
    }
    std::optional<nlohmann::json> awaitTaskResult(int id) const {
        std::optional<nlohmann::json> result;
        // A containment probes the network before and after (tens of seconds on a closed loopback).
        agentServiceEventually([&] { return (result = taskResult(id)).has_value(); }, std::chrono::seconds(150));
        return result;
    }

    testing::TempRoot root;
    testing::CertChain chain;
    TestPortal portal{chain};
    ProbeListener probes;
    // The public resolver knows the portal's domain, so the public-DNS check answers at once.
    testing::DnsStub resolver{{{testing::CertChain::kHostName, "127.0.0.1"}}, false, probes.host};
    testing::SystemRoot system{root, executables()};
    std::string previousPath_;
    pid_t agentPid_ = -1;
};

TEST_F(AgentServiceEndToEnd, RegistersChecksInRunsContainmentThroughTheDaemonEndsOnTermAndUninstalls) {
    ASSERT_NE(system.startExtension(), nullptr);
    testing::SystemProcess* daemon = system.startDaemon();
    ASSERT_NE(daemon, nullptr);

    // The first ping hands out a containment, which the daemon refuses: the filter is not preauthorised.
    const std::string isolate = std::string(R"({"action":"isolate","rules":)") + kRules + "}";
    portal.enqueue(TestPortal::Route::ping,
                   TestPortal::Reply(201, pingReplyWith(11, "contain_host_with_network_extension", isolate)));

    ASSERT_EQ(agent({"install"}).exitStatus, 0) << logs();
    // The service finds the tool stand-ins of this root as it would find the system's tools.
    const std::string plistPath = root("/Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist");
    fnd::Value job = fnd::parsePropertyList(fnd::readFile(plistPath));
    fnd::Value environment = fnd::Value::object();
    environment.set("PATH", fnd::Value(root("/usr/bin") + ":/usr/bin:/bin:/usr/sbin:/sbin"));
    job.set("EnvironmentVariables", std::move(environment));
    fnd::writeFile(plistPath, fnd::writePropertyList(job, fnd::PropertyListFormat::xml));
    const auto started = agent({"start"});
    ASSERT_EQ(started.exitStatus, 0) << started.standardError << logs();
    const auto pid = servicePid();
    ASSERT_TRUE(pid.has_value()) << logs();
    agentPid_ = *pid;

    // Registered, with its credentials kept.
    ASSERT_TRUE(agentServiceEventually([&] {
        auto kept = readPlistConfigFromPath(configFile(agentDirectory()));
        return kept && kept->AgentID == 42u && kept->APIKey == kAPIKey;
    })) << logs();

    const auto refused = awaitTaskResult(11);
    ASSERT_TRUE(refused.has_value()) << logs() << daemon->log();
    EXPECT_EQ((*refused)["task"].value("status", ""), "failure");
    EXPECT_THAT(refused->dump(), HasSubstr("preauthorization required to isolate host")) << refused->dump();

    // Preauthorised through the agent as well; the daemon records the filter's approval.
    portal.enqueue(TestPortal::Route::ping,
                   TestPortal::Reply(201, pingReplyWith(12, "preauthorize_network_filter", "{}")));
    const auto preauthorized = awaitTaskResult(12);
    ASSERT_TRUE(preauthorized.has_value()) << logs();
    EXPECT_EQ((*preauthorized)["task"].value("status", ""), "success") << preauthorized->dump();
    ASSERT_TRUE(agentServiceEventually([&] {
        const std::string path = agentFile("daemonconfig.json");
        return fnd::fileExists(path) && fnd::readFile(path).find("\"approved\"") != std::string::npos;
    })) << daemon->log();

    portal.enqueue(TestPortal::Route::ping,
                   TestPortal::Reply(201, pingReplyWith(13, "contain_host_with_network_extension", isolate)));
    const auto contained = awaitTaskResult(13);
    ASSERT_TRUE(contained.has_value()) << logs();
    EXPECT_EQ((*contained)["task"].value("status", ""), "success") << contained->dump() << logs();
    EXPECT_THAT(fnd::readFile(agentFile("daemonconfig.json")), HasSubstr("\"isolate\""));
    // The extension's content filter now refuses a flow outside the rules and lets the portal's through.
    EXPECT_EQ(testing::offerFlow("portal", "127.0.0.1", "443"), "allow");
    EXPECT_EQ(testing::offerFlow("outside", "192.0.2.10", "443"), "drop");

    portal.enqueue(
        TestPortal::Route::ping,
        TestPortal::Reply(201, pingReplyWith(14, "contain_host_with_network_extension", R"({"action":"release"})")));
    const auto released = awaitTaskResult(14);
    ASSERT_TRUE(released.has_value()) << logs();
    EXPECT_EQ((*released)["task"].value("status", ""), "success") << released->dump() << logs();
    EXPECT_THAT(fnd::readFile(agentFile("daemonconfig.json")), HasSubstr("\"release\""));
    EXPECT_EQ(testing::offerFlow("outside again", "192.0.2.10", "443"), "allow");

    // Verified and checked in (the first check-in comes 30 to 44 s after the start).
    EXPECT_FALSE(portal.journal(TestPortal::Route::verify).empty());
    EXPECT_TRUE(agentServiceEventually([&] { return !portal.journal(TestPortal::Route::checkIn).empty(); },
                                       std::chrono::seconds(90)))
        << logs();
    for (const auto& head : portal.journal(TestPortal::Route::checkIn)) EXPECT_EQ(head.method, "HEAD");

    // The state file and the version log.
    EXPECT_TRUE(fnd::fileExists(agentFile("TarvelonAgent.state")));
    EXPECT_TRUE(fnd::fileExists(agentFile("version.log")));

    // SIGTERM ends the service with 0.
    ASSERT_EQ(::kill(agentPid_, SIGTERM), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(agentPid_, &status, 0), agentPid_);
    agentPid_ = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << logs();

    // Uninstalled: the portal's uninstall tasks reported, then the agent deleted.
    portal.enqueue(TestPortal::Route::uninstallTasks,
                   TestPortal::Reply(200, R"({"tasks":[{"id":21,"type":"no_such_type"}]})"));
    const auto uninstalled = agent({"uninstall"});
    EXPECT_EQ(uninstalled.exitStatus, 0) << uninstalled.standardError << logs();
    EXPECT_FALSE(portal.journal(TestPortal::Route::uninstallTasks).empty());
    EXPECT_TRUE(taskResult(21).has_value());
    const auto deleted = portal.journal(TestPortal::Route::deleteAgent);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].method + " " + deleted[0].path, "DELETE /api/v1/agents/42");

    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

}  // namespace
}  // namespace tarvelon::agent
