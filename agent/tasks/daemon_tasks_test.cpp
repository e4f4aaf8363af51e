// The daemon-backed tasks against the fake daemon on the daemon socket of a temporary root.

#include "agent/tasks/daemon_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config/agent_config.h"
#include "agent/macos/sysex/network_extension_driver.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/fake_daemon.h"
#include "testing/temp_root.h"

namespace tarvelon::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = vlib::json;
namespace v1 = ::tarvelon::agent::darwin::v1;

FirewallProbes reachable() {
    return FirewallProbes{[] { return true; }, [] { return true; }};
}

TaskT taskWith(const std::string& type, const std::string& params) {
    TaskT task;
    task.ID = 9;
    task.Type = type;
    task.Params.bytes = params;
    return task;
}

v1::HostIsolationStatus isolationStatus(v1::HostIsolationActivationStatus activation, const std::string& rules = "") {
    v1::HostIsolationStatus status;
    status.set_host_isolation_activation_status(activation);
    status.set_rules(rules);
    status.set_can_connect(true);
    status.set_can_dns(true);
    return status;
}

class DaemonTasks : public ::testing::Test {
protected:
    DaemonTasks() {
        v1::IsolateHostResponse isolated;
        *isolated.mutable_host_isolation_status() = isolationStatus(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
        daemon.setReply("IsolateHost", isolated);
        v1::ReleaseHostResponse released;
        *released.mutable_host_isolation_status() = isolationStatus(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
        daemon.setReply("ReleaseHost", released);
        setStatus(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
    }
    void setStatus(v1::HostIsolationActivationStatus activation, const std::string& rules = "") {
        v1::CheckSysextStatusResponse status;
        *status.mutable_host_isolation_status() = isolationStatus(activation, rules);
        daemon.setReply("CheckSysextStatus", status);
    }
    gostd::Result<void> contain(const std::string& params, TaskT* out = nullptr) {
        containHostWithNetworkExtensionTask task(taskWith("contain_host_with_network_extension", params), reachable());
        auto result = task.Process(running);
        if (out) *out = task.Task();
        return result;
    }

    testing::TempRoot root;
    sysex::testsupport::LogLines log;
    testing::FakeDaemon daemon;
    RunningConfigT running;
};

TEST_F(DaemonTasks, ContainmentWithTheDaemonDownFailsBeforeReadingParameters) {
    daemon.shutdown();
    const auto result = contain("not json");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), Not(HasSubstr("unable to parse task parameters")));
    EXPECT_FALSE(result.error().text().empty());
}

TEST_F(DaemonTasks, IsolationPassesTheRulesOnAsReceivedAndReportsTheNewSnapshot) {
    const std::string rules = R"([ {"id": "allow-portal"},{"id":"block"} ])";
    TaskT task;
    ASSERT_TRUE(contain(R"({"action":"isolate","rules":)" + rules + "}", &task));
    EXPECT_EQ(daemon.lastRequest<v1::IsolateHostRequest>("IsolateHost")->rules(), rules);
    // Before, the driver's own, after.
    EXPECT_EQ(daemon.calls("CheckSysextStatus").size(), 3u);

    const std::string result = json::Marshal(task.Results).value();
    EXPECT_THAT(result, HasSubstr(R"("firewall":{)"));
    EXPECT_THAT(result, HasSubstr(R"("driver":"System Extension macOS Driver")"));
    EXPECT_THAT(result, HasSubstr(R"("isolation_notify_result":{"CloseErrors":null,"DisplayErrors":null,)"
                                  R"("ImpersonateError":null,"RemoveError":null,"SaveError":null})"));
    EXPECT_THAT(result, HasSubstr(R"("transaction_state":"")"));
    EXPECT_THAT(result, Not(HasSubstr("transaction_error")));
    EXPECT_THAT(result, Not(HasSubstr("firewall_errors")));

    ASSERT_TRUE(contain(R"({"action":"isolate"})"));
    EXPECT_EQ(daemon.lastRequest<v1::IsolateHostRequest>("IsolateHost")->rules(), "null");
}

TEST_F(DaemonTasks, ReleaseShowsTheFirewallDisabled) {
    setStatus(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED, "[]");
    TaskT task;
    ASSERT_TRUE(contain(R"({"action":"release","rules":[1]})", &task));
    EXPECT_EQ(daemon.calls("ReleaseHost").size(), 1u);
    setStatus(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
    ASSERT_TRUE(contain(R"({"action":"release"})", &task));
    EXPECT_EQ(task.Results["firewall"]["enabled"], false);
}

TEST_F(DaemonTasks, ContainmentFailuresCarryTheirPrefixes) {
    EXPECT_EQ(contain(R"({"action":"Isolate"})").error().text(), "unexpected action parameter: Isolate");
    EXPECT_EQ(contain(R"({"action":"quarantine"})").error().text(), "unexpected action parameter: quarantine");
    EXPECT_THAT(contain("[1]").error().text(), StartsWith("unable to parse task parameters: "));
    EXPECT_EQ(daemon.calls("IsolateHost").size(), 0u);

    daemon.setError("IsolateHost", "preauthorization required to isolate host");
    EXPECT_EQ(contain(R"({"action":"isolate"})").error().text(),
              "unable to isolate host from network: preauthorization required to isolate host");

    daemon.setError("IsolateHost", "");
    v1::IsolateHostResponse wrong;
    *wrong.mutable_host_isolation_status() = isolationStatus(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
    daemon.setReply("IsolateHost", wrong);
    EXPECT_THAT(contain(R"({"action":"isolate"})").error().text(),
                StartsWith("unable to isolate host from network: isolation response is not correct, received "));
}

TEST_F(DaemonTasks, SwitchesAndInstallationCallTheDaemonAndReportItsErrors) {
    EXPECT_TRUE(enableEDRTask(taskWith("enable_macos_edr", "")).Process(running));
    EXPECT_TRUE(disableEDRTask(taskWith("disable_macos_edr", "{}")).Process(running));
    EXPECT_TRUE(preauthorizeNetworkFilterTask(taskWith("preauthorize_network_filter", "junk")).Process(running));
    ASSERT_TRUE(
        installSystemExtensionTask(taskWith("install_system_extension", R"({"preauthorize_network_filter":true})"))
            .Process(running));
    EXPECT_TRUE(daemon.lastRequest<v1::InstallSysextRequest>("InstallSysext")->preauthorize_network_filter());
    EXPECT_EQ(daemon.calls("EnableEDR").size(), 1u);
    EXPECT_EQ(daemon.calls("DisableEDR").size(), 1u);
    EXPECT_EQ(daemon.calls("PreauthorizeNetworkFilter").size(), 1u);

    daemon.setError("EnableEDR", "monitoring refused");
    EXPECT_THAT(enableEDRTask(taskWith("enable_macos_edr", "")).Process(running).error().text(),
                HasSubstr("monitoring refused"));

    const auto calls = daemon.calls().size();
    const auto unparsable = installSystemExtensionTask(taskWith("install_system_extension", "{")).Process(running);
    ASSERT_FALSE(unparsable);
    EXPECT_THAT(unparsable.error().text(), StartsWith("unable to parse task parameters: "));
    EXPECT_EQ(daemon.calls().size(), calls);

    daemon.shutdown();
    EXPECT_FALSE(disableEDRTask(taskWith("disable_macos_edr", "")).Process(running));
}

TEST_F(DaemonTasks, UnmountReportsTheDaemonsResultOrItsError) {
    const auto unmount = [&](const std::optional<std::string>& error, const std::optional<std::string>& results,
                             TaskT* out = nullptr) {
        v1::UnmountVolumeResponse reply;
        if (error) reply.set_error(*error);
        if (results) reply.set_remediation_results(*results);
        daemon.setReply("UnmountVolume", reply);
        unmountVolumeTask task(taskWith("unmount_volume", R"({"volume_path":"/Volumes/Installer"})"));
        auto result = task.Process(running);
        if (out) *out = task.Task();
        return result;
    };
    TaskT task;
    ASSERT_TRUE(unmount(std::nullopt, R"({"z":1,"a":{"y":true,"b":null}})", &task));
    EXPECT_EQ(daemon.lastRequest<v1::UnmountVolumeRequest>("UnmountVolume")->volume_path(), "/Volumes/Installer");
    EXPECT_EQ(json::Marshal(task.Results).value(), R"({"remediation_results":{"a":{"b":null,"y":true},"z":1}})");

    ASSERT_TRUE(unmount(std::nullopt, "null", &task));
    EXPECT_EQ(json::Marshal(task.Results).value(), R"({"remediation_results":null})");

    const auto empty = unmount("", R"({"a":1})");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "");
    EXPECT_EQ(unmount("volume busy", std::nullopt).error().text(), "volume busy");
    EXPECT_EQ(unmount(std::nullopt, std::nullopt).error().text(),
              "error unmarshaling remediation results: unexpected end of JSON input");

    const auto unparsable = unmountVolumeTask(taskWith("unmount_volume", R"({"volume_path":1})")).Process(running);
    ASSERT_FALSE(unparsable);
    EXPECT_THAT(unparsable.error().text(), StartsWith("json: cannot unmarshal number"));
}

// A real client of the fake daemon that stops the daemon once it has answered a number of status
// calls: the daemon goes away between the driver's connection and the task's own call.
class stoppingClient final : public sysex::SystemExtensionClient {
public:
    stoppingClient(std::unique_ptr<sysex::SystemExtensionClient> real, std::function<void()> onStatus)
        : real_(std::move(real)), onStatus_(std::move(onStatus)) {}
    std::optional<gostd::Error> Close() override { return real_->Close(); }
    gostd::Result<v1::DisableEDRResponse> DisableEDR() override { return real_->DisableEDR(); }
    gostd::Result<v1::EnableEDRResponse> EnableEDR() override { return real_->EnableEDR(); }
    gostd::Result<v1::GetHostnameInfoResponse> GetHostnameInfo() override { return real_->GetHostnameInfo(); }
    sysex::SysextStatusResult GetSysextStatus() override {
        auto status = real_->GetSysextStatus();
        onStatus_();
        return status;
    }
    gostd::Result<v1::InstallSysextResponse> InstallSysext(bool preauthorize) override {
        return real_->InstallSysext(preauthorize);
    }
    gostd::Result<v1::IsolateHostResponse> IsolateHost(const std::string& rules) override {
        return real_->IsolateHost(rules);
    }
    gostd::Result<v1::PreauthorizeNetworkFilterResponse> PreauthorizeNetworkFilter() override {
        return real_->PreauthorizeNetworkFilter();
    }
    gostd::Result<v1::PrepareForUninstallResponse> PrepareForUninstall() override {
        return real_->PrepareForUninstall();
    }
    gostd::Result<v1::ReleaseHostResponse> ReleaseHost() override { return real_->ReleaseHost(); }
    gostd::Result<v1::UnmountVolumeResponse> UnmountVolume(const std::string& path) override {
        return real_->UnmountVolume(path);
    }

private:
    std::unique_ptr<sysex::SystemExtensionClient> real_;
    std::function<void()> onStatus_;
};

TEST_F(DaemonTasks, ADaemonThatStopsAnsweringMidTaskFailsTheTaskWithTheClientsWrappedError) {
    // The daemon stops after the status call that makes the n-th client's driver.
    const auto stopAfterStatusCalls = [&](std::size_t count) {
        auto seen = std::make_shared<std::size_t>(0);
        return sysex::SetClientFactory(
            [this, seen, count]() -> gostd::Result<std::unique_ptr<sysex::SystemExtensionClient>> {
                auto real = sysex::NewSystemExtensionClient();
                if (!real) return gostd::Unexpected(real.error());
                return std::make_unique<stoppingClient>(std::move(*real), [this, seen, count] {
                    if (++*seen == count) daemon.shutdown();
                });
            });
    };
    struct Case {
        std::string name;
        std::function<gostd::Result<void>()> run;
        std::size_t statusCalls;  // answered before the daemon stops
        std::string wrapped;      // the client's error value
    };
    const std::vector<Case> cases{
        {"enable", [&] { return enableEDRTask(taskWith("enable_macos_edr", "")).Process(running); }, 1,
         "failed to enable EDR: rpc error: code = Unavailable"},
        {"install",
         [&] { return installSystemExtensionTask(taskWith("install_system_extension", "{}")).Process(running); }, 1,
         "failed to install System Extension: rpc error: code = Unavailable"},
        // The snapshot and the driver were answered; the isolation is not.
        {"isolate", [&] { return contain(R"({"action":"isolate","rules":[]})"); }, 2,
         "unable to isolate host from network: failed to isolate host: rpc error: code = Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.serve();
        auto previous = stopAfterStatusCalls(c.statusCalls);
        const auto result = c.run();
        sysex::SetClientFactory(previous);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().text(), StartsWith(c.wrapped));
        EXPECT_FALSE(daemon.serving());
    }
}

TEST_F(DaemonTasks, TheTypesAreDispatchedIgnoringLetterCase) {
    for (const char* type : {"Contain_Host_With_Network_Extension", "ENABLE_MACOS_EDR", "disable_macos_edr",
                             "preauthorize_network_filter", "install_system_extension", "Unmount_Volume"}) {
        const auto handler = NewTask(taskWith(type, "{}"));
        EXPECT_EQ(dynamic_cast<undefinedTask*>(handler.get()), nullptr) << type;
        EXPECT_FALSE(handler->IsReadOnly());
    }
}

}  // namespace
}  // namespace tarvelon::agent
