// The daemon client against a fake daemon on the real socket of a temporary root.

#include "agent/macos/sysex/client.h"

#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agent/macos/sysex/sysex_test_support.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/fake_daemon.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::sysex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LogLines;
using Clock = std::chrono::steady_clock;

std::unique_ptr<SystemExtensionClient> newClient() {
    auto client = NewSystemExtensionClient();
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
}

// The failure of a call, whichever reply type it has.
template <class Reply>
std::optional<gostd::Error> failureOf(const gostd::Result<Reply>& reply) {
    if (reply) return std::nullopt;
    return reply.error();
}

struct TransportCase {
    const char* name;
    const gostd::Error& value;
    std::chrono::seconds deadline;
    std::function<std::optional<gostd::Error>(SystemExtensionClient&)> call;
};

std::vector<TransportCase> transportCases() {
    return {
        {"DisableEDR", ErrDisableEDR(), kLongDeadline, [](auto& c) { return failureOf(c.DisableEDR()); }},
        {"EnableEDR", ErrEnableEDR(), kLongDeadline, [](auto& c) { return failureOf(c.EnableEDR()); }},
        {"GetHostnameInfo", ErrGetHostnameInfo(), kShortDeadline,
         [](auto& c) { return failureOf(c.GetHostnameInfo()); }},
        {"GetSysextStatus", ErrGetSysextStatus(), kShortDeadline, [](auto& c) { return c.GetSysextStatus().err; }},
        {"InstallSysext", ErrInstallSysext(), kLongDeadline, [](auto& c) { return failureOf(c.InstallSysext(true)); }},
        {"IsolateHost", ErrIsolateHost(), kLongDeadline, [](auto& c) { return failureOf(c.IsolateHost("[]")); }},
        {"PreauthorizeNetworkFilter", ErrPreauthorizeNetworkFilter(), kShortDeadline,
         [](auto& c) { return failureOf(c.PreauthorizeNetworkFilter()); }},
        {"PrepareForUninstall", ErrPrepareForUninstall(), kLongDeadline,
         [](auto& c) { return failureOf(c.PrepareForUninstall()); }},
        {"ReleaseHost", ErrReleaseHost(), kLongDeadline, [](auto& c) { return failureOf(c.ReleaseHost()); }},
        {"UnmountVolume", ErrUnmountVolume(), kLongDeadline,
         [](auto& c) { return failureOf(c.UnmountVolume("/Volumes/Disk")); }},
    };
}

TEST(SystemExtensionClient, WithoutADaemonEveryCallFailsWrappedWithinItsDeadlineAndIsReportedOnce) {
    testing::TempRoot root;
    LogLines log;
    auto client = newClient();  // creating the connection does not contact the daemon
    ASSERT_TRUE(client);
    for (const TransportCase& row : transportCases()) {
        SCOPED_TRACE(row.name);
        const auto reportsBefore = log.reports().size();
        const auto started = Clock::now();
        const auto failure = row.call(*client);
        EXPECT_LT(Clock::now() - started, row.deadline);
        ASSERT_TRUE(failure);
        EXPECT_THAT(failure->text(), StartsWith(row.value.text() + ": rpc error: code = Unavailable desc = "));
        EXPECT_TRUE(failure->is(row.value));
        ASSERT_EQ(failure->causes().size(), 2u);  // the value and the transport's cause
        const auto reports = log.reports();
        if (std::string(row.name) == "UnmountVolume") {
            EXPECT_EQ(reports.size(), reportsBefore);
            const auto lines = log.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().value("category", ""), "sysex error");
            EXPECT_EQ(lines.back().value("message", ""), "failed to unmount volume");
            EXPECT_EQ(lines.back().value("error", ""), failure->text());
        } else {
            ASSERT_EQ(reports.size(), reportsBefore + 1);
            EXPECT_EQ(reports.back(), failure->text());
        }
    }
    EXPECT_FALSE(client->Close());
}

TEST(SystemExtensionClient, AFailedStatusCallStillGivesAnErrorRecord) {
    testing::TempRoot root;
    LogLines log;
    auto client = newClient();
    const SysextStatusResult result = client->GetSysextStatus();
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.status.ExtensionStatus, "error");
    EXPECT_EQ(result.status.NetworkFilterPreauthorizationStatus, "unknown");
    // The cause's own text, without the error value.
    EXPECT_THAT(result.status.ErrorMessage, StartsWith("rpc error: code = Unavailable desc = "));
    EXPECT_EQ(result.err->text(), "failed to get System Extension Status: " + result.status.ErrorMessage);
}

TEST(SystemExtensionClient, ADaemonStatusOtherThanOKIsATransportFailure) {
    testing::TempRoot root;
    LogLines log;
    testing::FakeDaemon daemon;
    daemon.setStatus("DisableEDR", grpc::Status(grpc::StatusCode::UNKNOWN, "handler threw"));
    auto client = newClient();
    const auto reply = client->DisableEDR();
    EXPECT_THAT(reply, testing::FailsWith("failed to disable EDR: rpc error: code = Unknown desc = handler threw"));
    EXPECT_EQ(log.reports().size(), 1u);

    client->Close();
    EXPECT_THAT(client->EnableEDR(), testing::FailsWith(HasSubstr("the client connection is closing")));
}

TEST(SystemExtensionClient, CreationWithOptionsThatNameNoCredentialsFails) {
    testing::TempRoot root;
    testing::FakeDaemon daemon;
    auto refused = NewSystemExtensionClient({WithChannelArgument("grpc.max_receive_message_length", 1 << 20)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrConnect()));
    EXPECT_THAT(refused.error().text(), StartsWith("failed to connect to gRPC: grpc: no transport security set"));

    auto plain = NewSystemExtensionClient({WithTransportCredentials(grpc::InsecureChannelCredentials())});
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)->DisableEDR());
}

struct StatusCase {
    const char* name;
    std::function<void(v1::CheckSysextStatusResponse&)> reply;
    std::function<void(const SysextStatus&)> check;
    std::vector<std::string> reports;
};

TEST(SystemExtensionClient, TheStatusRecordFollowsTheReply) {
    const std::vector<StatusCase> cases = {
        {"error status with a text",
         [](auto& r) {
             r.set_status(v1::SYSEXT_STATUS_ERROR);
             r.set_error("properties request failed");
         },
         [](const SysextStatus& s) {
             EXPECT_EQ(s.ExtensionStatus, "error");
             EXPECT_EQ(s.ErrorMessage, "properties request failed");
         },
         {"system extension call returned unexpected error: properties request failed"}},
        {"error status without a text",
         [](auto& r) { r.set_status(v1::SYSEXT_STATUS_ERROR); },
         [](const SysextStatus& s) {
             EXPECT_EQ(s.ExtensionStatus, "error");
             EXPECT_EQ(s.ErrorMessage, "");
         },
         {"system extension call returned unexpected error: "}},
        {"installed with a text",
         [](auto& r) {
             r.set_status(v1::SYSEXT_STATUS_INSTALLED);
             r.set_error("ignored");
         },
         [](const SysextStatus& s) {
             EXPECT_EQ(s.ExtensionStatus, "installed");
             EXPECT_EQ(s.ErrorMessage, "");
         },
         {}},
        {"numbers outside the tables",
         [](auto& r) {
             r.set_status(static_cast<v1::SysextStatus>(7));
             r.set_network_filter_preauthorization_status(static_cast<v1::NetworkFilterPreauthorizationStatus>(9));
         },
         [](const SysextStatus& s) {
             EXPECT_EQ(s.ExtensionStatus, "unknown");
             EXPECT_EQ(s.NetworkFilterPreauthorizationStatus, "unknown");
         },
         {}},
        {"an empty reply",
         [](auto&) {},
         [](const SysextStatus& s) {
             EXPECT_EQ(s.ExtensionStatus, "unknown");
             EXPECT_EQ(s.Version, "");
             EXPECT_FALSE(s.HostIsolationStatus);
         },
         {}},
        {"every field",
         [](auto& r) {
             r.set_bundle_id("com.tarvelon.sysext");
             r.set_status(v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
             r.set_network_filter_preauthorization_status(v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED);
             r.set_version("2.4.1");
             r.set_full_disk_access_enabled(true);
             r.set_edr_enabled(true);
             r.set_tamper_protection_enabled(true);
             auto* isolation = r.mutable_host_isolation_status();
             isolation->set_host_isolation_activation_status(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
             isolation->set_rules("[ ]");
             isolation->set_can_dns(true);
         },
         [](const SysextStatus& s) {
             EXPECT_EQ(s.ExtensionStatus, "needs_user_approval");
             EXPECT_EQ(s.NetworkFilterPreauthorizationStatus, "granted");
             EXPECT_EQ(s.BundleId, "com.tarvelon.sysext");
             EXPECT_EQ(s.Version, "2.4.1");
             EXPECT_TRUE(s.FullDiskAccessEnabled && s.EdrEnabled && s.TamperProtectionEnabled);
             ASSERT_TRUE(s.HostIsolationStatus);
             EXPECT_EQ(s.HostIsolationStatus->rules(), "[ ]");
             EXPECT_TRUE(s.HostIsolationStatus->can_dns());
             EXPECT_EQ(*vlib::json::Marshal(s),
                       R"({"ext_status":"needs_user_approval","ext_version":"2.4.1",)"
                       R"("ext_bundle_id":"com.tarvelon.sysext","network_filter_preauthorization_status":"granted",)"
                       R"("error_message":"","full_disk_access_enabled":true,"edr_enabled":true,)"
                       R"("tamper_protection_enabled":true})");
         },
         {}},
    };
    for (const StatusCase& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempRoot root;
        LogLines log;
        testing::FakeDaemon daemon;
        v1::CheckSysextStatusResponse reply;
        row.reply(reply);
        daemon.setReply("CheckSysextStatus", reply);
        const SysextStatusResult result = newClient()->GetSysextStatus();
        EXPECT_FALSE(result.err);
        row.check(result.status);
        EXPECT_EQ(log.reports(), row.reports);
        // The agent leaves the bundle id of its request unset.
        const auto request = daemon.lastRequest<v1::CheckSysextStatusRequest>("CheckSysextStatus");
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->has_bundle_id());
    }
}

TEST(SystemExtensionClient, AnInstallationAnsweredWithTheErrorStatusIsReportedAndStillReturned) {
    testing::TempRoot root;
    LogLines log;
    testing::FakeDaemon daemon;
    v1::InstallSysextResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_ERROR);
    reply.set_error("activation failed");
    daemon.setReply("InstallSysext", reply);
    const auto installed = newClient()->InstallSysext(false);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->error(), "activation failed");
    EXPECT_EQ(log.reports(),
              std::vector<std::string>{"system extension call returned unexpected error: activation failed"});
}

TEST(SystemExtensionClient, RequestsCarryExactlyWhatTheAgentSets) {
    testing::TempRoot root;
    testing::FakeDaemon daemon;
    auto client = newClient();
    for (bool preauthorize : {false, true}) {
        ASSERT_TRUE(client->InstallSysext(preauthorize));
        const auto request = daemon.lastRequest<v1::InstallSysextRequest>("InstallSysext");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->preauthorize_network_filter(), preauthorize);
        EXPECT_EQ(request->bundle_id(), "");
    }
    for (const std::string& rules : {std::string("null"), std::string("[{\"a\":1} ]"), std::string("\0\xff", 2)}) {
        ASSERT_TRUE(client->IsolateHost(rules));
        EXPECT_EQ(daemon.lastRequest<v1::IsolateHostRequest>("IsolateHost")->rules(), rules);
    }
    ASSERT_TRUE(client->UnmountVolume("/Volumes/Some Disk"));
    EXPECT_EQ(daemon.lastRequest<v1::UnmountVolumeRequest>("UnmountVolume")->volume_path(), "/Volumes/Some Disk");
    ASSERT_TRUE(client->EnableEDR());
    const auto enable = daemon.lastRequest<v1::EnableEDRRequest>("EnableEDR");
    EXPECT_FALSE(enable->has_config_path());
    EXPECT_EQ(enable->edr_tags_path_size(), 0);
}

TEST(SysextStatus, EqualsComparesWhatMattersOnly) {
    SysextStatus base;
    base.ExtensionStatus = "installed";
    base.NetworkFilterPreauthorizationStatus = "granted";
    base.Version = "1.0";
    base.FullDiskAccessEnabled = true;

    const std::vector<std::pair<const char*, std::function<void(SysextStatus&)>>> ignored = {
        {"bundle id", [](SysextStatus& s) { s.BundleId = "other"; }},
        {"error message", [](SysextStatus& s) { s.ErrorMessage = "other"; }},
        {"tamper protection", [](SysextStatus& s) { s.TamperProtectionEnabled = true; }},
        {"isolation status", [](SysextStatus& s) { s.HostIsolationStatus = v1::HostIsolationStatus(); }},
    };
    const std::vector<std::pair<const char*, std::function<void(SysextStatus&)>>> compared = {
        {"state", [](SysextStatus& s) { s.ExtensionStatus = "error"; }},
        {"preauthorisation", [](SysextStatus& s) { s.NetworkFilterPreauthorizationStatus = "not_granted"; }},
        {"full disk access", [](SysextStatus& s) { s.FullDiskAccessEnabled = false; }},
        {"EDR", [](SysextStatus& s) { s.EdrEnabled = true; }},
        {"version", [](SysextStatus& s) { s.Version = "1.1"; }},
    };
    for (const auto& [name, change] : ignored) {
        SCOPED_TRACE(name);
        SysextStatus other = base;
        change(other);
        EXPECT_TRUE(base.Equals(&other));
    }
    for (const auto& [name, change] : compared) {
        SCOPED_TRACE(name);
        SysextStatus other = base;
        change(other);
        EXPECT_FALSE(base.Equals(&other));
    }
    EXPECT_FALSE(base.Equals(nullptr));
}

}  // namespace
}  // namespace tarvelon::agent::sysex
