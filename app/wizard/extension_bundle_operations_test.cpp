// The agent's extension bundle operations against a recording SysextService served by real grpc++
// on the daemon socket under a temporary root.

#include "app/wizard/extension_bundle_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/connection/daemon_connection.h"
#include "testing/matchers.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace v1 = agent::darwin::v1;
using Status = ExtensionInstallResult::InstallStatus;
using testing::ThrowsErrorCase;

class ExtensionBundleOperations : public ::testing::Test {
protected:
    void serve() { server.emplace(service, DaemonConnection::socketPath()); }

    testing::TempRoot root;
    testing::RecordingSysextService service;
    std::optional<testing::GrpcTestServer> server;
};

TEST_F(ExtensionBundleOperations, AMissingSocketIsThrown) {
    EXPECT_THAT([] { installViaDaemon(); }, ThrowsErrorCase(DaemonConnection::Errors::socketNotFound));
    EXPECT_THAT([] { preauthorizeViaDaemon(); }, ThrowsErrorCase(DaemonConnection::Errors::socketNotFound));
}

TEST_F(ExtensionBundleOperations, InstallSendsADefaultRequestAndMapsEachReply) {
    serve();
    const struct {
        v1::SysextStatus status;
        std::optional<std::string> error;
        ExtensionInstallResult expected;
    } rows[] = {
        {v1::SYSEXT_STATUS_INSTALLED,
         "extension is already installed and up-to-date",
         {"", Status::installed, "extension is already installed and up-to-date"}},
        {v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL, std::nullopt, {"", Status::awaitingUserApproval}},
        {v1::SYSEXT_STATUS_UNSPECIFIED, "", {"", Status::error}},
        {v1::SYSEXT_STATUS_ERROR, "activation failed", {"", Status::error, "activation failed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(v1::SysextStatus_Name(row.status));
        v1::InstallSysextResponse reply;
        reply.set_status(row.status);
        if (row.error) reply.set_error(*row.error);
        service.setReply("InstallSysext", reply);
        EXPECT_EQ(installViaDaemon(), row.expected);
    }
    for (const auto& call : service.calls()) {
        EXPECT_EQ(call.method, "InstallSysext");
        EXPECT_EQ(call.request, "");  // every field at its default
    }
    service.setStatus("InstallSysext", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
    EXPECT_THROW(installViaDaemon(), DaemonCallError);
}

TEST_F(ExtensionBundleOperations, PreauthorizationIsDeniedWheneverTheReplyCarriesAnError) {
    serve();
    EXPECT_EQ(preauthorizeViaDaemon(), FilterApprovalStatus::approved());
    v1::PreauthorizeNetworkFilterResponse reply;
    reply.set_error("");
    service.setReply("PreauthorizeNetworkFilter", reply);
    EXPECT_EQ(preauthorizeViaDaemon(), FilterApprovalStatus::denied(""));
    reply.set_error("the user declined");
    service.setReply("PreauthorizeNetworkFilter", reply);
    EXPECT_EQ(preauthorizeViaDaemon(), FilterApprovalStatus::denied("the user declined"));
    service.setStatus("PreauthorizeNetworkFilter", grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    EXPECT_THROW(preauthorizeViaDaemon(), DaemonCallError);
}

TEST_F(ExtensionBundleOperations, StoredFilterApprovalFollowsTheSettings) {
    const struct {
        common::FilterPreauthorizationStatus stored;
        ApprovalStatus expected;
    } rows[] = {{common::FilterPreauthorizationStatus::notRequested, ApprovalStatus::needsApproval},
                {common::FilterPreauthorizationStatus::approved, ApprovalStatus::approved},
                {common::FilterPreauthorizationStatus::failed, ApprovalStatus::declined}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(common::rawValue(row.stored)));
        common::Settings settings(fnd::URL::fileURL(root("/daemonconfig.json")));
        settings.perform(
            [&](common::Settings::Store& store, const fnd::URL&) { store.filterPreauthorizationStatus = row.stored; });
        EXPECT_EQ(storedFilterApproval(settings), row.expected);
    }
    EXPECT_EQ(storedFilterApproval(), ApprovalStatus::needsApproval);  // the process's settings, never saved
}

}  // namespace
}  // namespace tarvelon::app
