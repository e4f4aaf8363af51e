// `status` and `extensionctl status`: the real executable from a test bundle under a temporary
// root, run as a child process against a recording SysextService on the daemon socket and a
// stand-in of the daemon's setup wizard XPC service.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/daemon_connection.h"
#include "app/wizard/wizard_messages.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace v1 = agent::darwin::v1;
namespace xpc = platform::xpc;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kAgentConfig = "/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist";

std::string agentConfigPlist(const std::string& version) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>AccountKey</key><string>account</string>
<key>AgentVersion</key><string>)" +
           version + R"(</string>
<key>APIUrl</key><string>https://portal.example.com</string>
<key>APIKey</key><string>key</string>
<key>AgentID</key><integer>42</integer>
<key>OrganizationKey</key><string>organisation</string>
<key>Tags</key><string></string>
</dict></plist>
)";
}

class StatusCommand : public ::testing::Test {
public:
    StatusCommand() {
        bundle.systemExtension.reset();
        bundle.velmora = false;
        bundle.build(root);
        const std::string executable = bundle.executablePath(root);
        std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
        std::filesystem::copy_file(TARVELON_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        bundle.signAsOneTeam(root);
        root.writeFile(kAgentConfig, agentConfigPlist("3.1.0"));
    }

    ~StatusCommand() override {
        if (wizardService) wizardService->stop();
    }

    // The daemon's two services: the wizard's XPC service answering `agentFDA`, and SysextService.
    void serveDaemon(bool agentFDA = true) {
        startWizardService(agentFDA);
        daemon.emplace(service, DaemonConnection::socketPath());
    }

    void startWizardService(bool agentFDA) {
        wizardService =
            xpc::Server::forMachService(WizardToDaemon::kMachServiceName, xpc::teamRequirement(testing::kTestTeam));
        wizardService->registerRoute(WizardToDaemon::isAgentFullDiskAccessEnabled(), [this, agentFDA] {
            ++wizardRequests;
            return agentFDA;
        });
        wizardService->start();
    }

    testing::ProcessResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), bundle.executablePath(root));
        return testing::runProcess(arguments);
    }

    testing::TempRoot root;
    testing::ApplicationBundle bundle;
    testing::RecordingSysextService service;
    std::optional<testing::GrpcTestServer> daemon;
    std::unique_ptr<xpc::Server> wizardService;
    std::atomic<int> wizardRequests{0};
};

TEST_F(StatusCommand, AnOrdinaryUserGetsTheRootMessageAndNothingIsAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    serveDaemon();
    ::chmod(root.path().c_str(), 0755);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const std::string executable = bundle.executablePath(root);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::execl(executable.c_str(), executable.c_str(), "status", static_cast<char*>(nullptr));
        ::_exit(101);
    }
    ::close(output[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<size_t>(n));
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(printed, "This command must be run with root privileges\n");
    EXPECT_EQ(wizardRequests, 0);
    EXPECT_TRUE(service.calls().empty());
}

struct ReplyCase {
    std::string name;
    std::function<void(v1::CheckSysextStatusResponse&)> reply;
    std::string text;
    std::string json;
};

void PrintTo(const ReplyCase& replyCase, std::ostream* out) { *out << replyCase.name; }

class StatusReplies : public StatusCommand, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(StatusReplies, PrintAsTextAndJSON) {
    v1::CheckSysextStatusResponse reply;
    GetParam().reply(reply);
    service.setReply("CheckSysextStatus", reply);
    serveDaemon();

    const auto text = run({"status"});
    EXPECT_EQ(text.exitStatus, 0) << text.standardError;
    EXPECT_EQ(text.standardOutput, GetParam().text);
    const auto json = run({"status", "--json"});
    EXPECT_EQ(json.exitStatus, 0) << json.standardError;
    EXPECT_EQ(json.standardOutput, GetParam().json + "\n");

    // Each run asked once, with an empty request.
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "CheckSysextStatus");
    EXPECT_EQ(calls[0].request, "");
    EXPECT_EQ(wizardRequests, 2);
}

void setHostIsolation(v1::CheckSysextStatusResponse& reply, int activation) {
    reply.mutable_host_isolation_status()->set_host_isolation_activation_status(
        static_cast<v1::HostIsolationActivationStatus>(activation));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReplies,
    ::testing::Values(
        ReplyCase{"NotInstalledWithAVersion",
                  [](v1::CheckSysextStatusResponse& reply) {
                      reply.set_status(v1::SYSEXT_STATUS_NOT_INSTALLED);
                      reply.set_version("1.2.3");
                      reply.set_full_disk_access_enabled(true);
                      reply.set_edr_enabled(true);
                      reply.set_network_filter_preauthorization_status(
                          v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED);
                      setHostIsolation(reply, v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
                  },
                  "Tarvelon Agent Version:         3.1.0\n"
                  "Full Disk Access for Agent:     true\n"
                  "Extension Status:               notInstalled\n"
                  "Preauthorization Status:        granted\n"
                  "Host Isolation Status:          activated\n",
                  R"({"agentVersion":"3.1.0","agentFDA":true,"extensionStatus":"notInstalled",)"
                  R"("extensionVersion":"1.2.3","extensionFDA":false,"edrEnabled":false,"preauth":"granted",)"
                  R"("hostIsolation":"activated"})"},
        ReplyCase{"InstalledWithItsOwnError",
                  [](v1::CheckSysextStatusResponse& reply) {
                      reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
                      reply.set_version("2.0.1");
                      reply.set_full_disk_access_enabled(true);
                      reply.set_edr_enabled(false);
                      reply.set_error("tamper protection state unavailable");
                      reply.set_network_filter_preauthorization_status(
                          v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_NOT_GRANTED);
                      setHostIsolation(reply, v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
                  },
                  "Tarvelon Agent Version:         3.1.0\n"
                  "Full Disk Access for Agent:     true\n"
                  "Extension Status:               installed\n"
                  "System Extension version:       2.0.1\n"
                  "Full Disk Access for Extension: true\n"
                  "EDR status:                     disabled\n"
                  "Preauthorization Status:        notGranted\n"
                  "Host Isolation Status:          notActivated\n",
                  R"({"agentVersion":"3.1.0","agentFDA":true,"extensionStatus":"installed",)"
                  R"("extensionVersion":"2.0.1","extensionFDA":true,"edrEnabled":false,"preauth":"notGranted",)"
                  R"("hostIsolation":"notActivated"})"},
        ReplyCase{"InstalledWithEDRAndNoVersion",
                  [](v1::CheckSysextStatusResponse& reply) {
                      reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
                      reply.set_edr_enabled(true);
                      reply.set_network_filter_preauthorization_status(
                          v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_ERROR);
                      setHostIsolation(reply, v1::HOST_ISOLATION_ACTIVATION_STATUS_UNSPECIFIED);
                  },
                  "Tarvelon Agent Version:         3.1.0\n"
                  "Full Disk Access for Agent:     true\n"
                  "Extension Status:               installed\n"
                  "System Extension version:       \n"
                  "Full Disk Access for Extension: false\n"
                  "EDR status:                     enabled\n"
                  "Preauthorization Status:        error\n"
                  "Host Isolation Status:          unknown\n",
                  R"({"agentVersion":"3.1.0","agentFDA":true,"extensionStatus":"installed",)"
                  R"("extensionVersion":"","extensionFDA":false,"edrEnabled":true,"preauth":"error",)"
                  R"("hostIsolation":"unknown"})"},
        ReplyCase{"ErrorStateAndNumbersTheSchemaDoesNotKnow",
                  [](v1::CheckSysextStatusResponse& reply) {
                      reply.set_status(v1::SYSEXT_STATUS_ERROR);
                      reply.set_full_disk_access_enabled(true);
                      reply.set_network_filter_preauthorization_status(
                          static_cast<v1::NetworkFilterPreauthorizationStatus>(9));
                      setHostIsolation(reply, 7);
                  },
                  "Tarvelon Agent Version:         3.1.0\n"
                  "Full Disk Access for Agent:     true\n"
                  "Extension Status:               unknown\n"
                  "Preauthorization Status:        unknown\n"
                  "Host Isolation Status:          unknown\n",
                  R"({"agentVersion":"3.1.0","agentFDA":true,"extensionStatus":"unknown",)"
                  R"("extensionVersion":"","extensionFDA":false,"edrEnabled":false,"preauth":"unknown",)"
                  R"("hostIsolation":"unknown"})"},
        ReplyCase{"UnknownStatusNumberAndNoHostIsolation",
                  [](v1::CheckSysextStatusResponse& reply) {
                      reply.set_status(static_cast<v1::SysextStatus>(42));
                      reply.set_network_filter_preauthorization_status(
                          v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_UNSPECIFIED);
                  },
                  "Tarvelon Agent Version:         3.1.0\n"
                  "Full Disk Access for Agent:     true\n"
                  "Extension Status:               unknown\n"
                  "Preauthorization Status:        unknown\n"
                  "Host Isolation Status:          unknown\n",
                  R"({"agentVersion":"3.1.0","agentFDA":true,"extensionStatus":"unknown",)"
                  R"("extensionVersion":"","extensionFDA":false,"edrEnabled":false,"preauth":"unknown",)"
                  R"("hostIsolation":"unknown"})"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(StatusCommand, VersionWinsAndBothRegistrationsPrintTheSame) {
    v1::CheckSysextStatusResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
    service.setReply("CheckSysextStatus", reply);
    serveDaemon(false);

    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"status", "--version"}, {"status", "-v", "-j"}}) {
        const auto printed = run(arguments);
        EXPECT_EQ(printed.exitStatus, 0) << printed.standardError;
        EXPECT_EQ(printed.standardOutput, "3.1.0\n");
    }
    // The version is printed only after the whole gathering.
    EXPECT_EQ(service.calls().size(), 2u);

    const auto top = run({"status"});
    const auto nested = run({"extensionctl", "status"});
    EXPECT_EQ(top.exitStatus, 0);
    EXPECT_EQ(nested.exitStatus, 0);
    EXPECT_THAT(top.standardOutput, HasSubstr("Full Disk Access for Agent:     false\n"
                                              "Extension Status:               awaitingUserApproval\n"));
    EXPECT_EQ(nested.standardOutput, top.standardOutput);
    EXPECT_EQ(run({"extensionctl", "status", "-j"}).standardOutput, run({"status", "--json"}).standardOutput);
}

struct FailureCase {
    std::string name;
    std::function<void(StatusCommand&)> arrange;
    std::vector<std::string> arguments;
    // The description after "Error getting status: ".
    std::string description;
};

void PrintTo(const FailureCase& failureCase, std::ostream* out) { *out << failureCase.name; }

class StatusFailures : public StatusCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StatusFailures, PrintTheErrorAndTakeTheErrorExit) {
    GetParam().arrange(*this);
    const auto printed = run(GetParam().arguments);
    EXPECT_EQ(printed.exitStatus, 1);
    EXPECT_THAT(printed.standardOutput, StartsWith("Error getting status: " + GetParam().description));
    EXPECT_EQ(std::count(printed.standardOutput.begin(), printed.standardOutput.end(), '\n'), 1)
        << printed.standardOutput;
    EXPECT_THAT(printed.standardError, HasSubstr("Error: " + GetParam().description));
    EXPECT_TRUE(service.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusFailures,
    ::testing::Values(FailureCase{"NoEnrolmentRecord",
                                  [](StatusCommand& test) {
                                      std::filesystem::remove(test.root(kAgentConfig));
                                      test.serveDaemon();
                                  },
                                  {"status"},
                                  "configDoesNotExist"},
                      FailureCase{"MalformedEnrolmentRecord",
                                  [](StatusCommand& test) {
                                      test.root.writeFile(kAgentConfig, "<plist><dict><key>AgentVersion</key>");
                                      test.serveDaemon();
                                  },
                                  {"status", "--json"},
                                  ""},
                      FailureCase{"EnrolmentRecordWithoutItsVersion",
                                  [](StatusCommand& test) {
                                      test.root.writeFile(kAgentConfig, R"(<plist version="1.0"><dict>
<key>AccountKey</key><string>account</string></dict></plist>)");
                                      test.serveDaemon();
                                  },
                                  {"status"},
                                  ""},
                      FailureCase{"DaemonSocketMissing",
                                  [](StatusCommand& test) { test.startWizardService(true); },
                                  {"status", "--version"},
                                  "socketNotFound"},
                      FailureCase{"WizardServiceUnreachable",
                                  [](StatusCommand& test) {
                                      test.daemon.emplace(test.service, DaemonConnection::socketPath());
                                  },
                                  {"status"},
                                  ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvelon::app
