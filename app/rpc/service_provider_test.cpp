#include "app/rpc/service_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

// A provider with two more handlers in the way the real ones are added: one answers, one fails.
class TwoHandlerProvider final : public ServiceProvider {
public:
    TwoHandlerProvider() : ServiceProvider(Collaborators{}) {}
    grpc::Status GetHostnameInfo(grpc::ServerContext*, const sysext_v1::GetHostnameInfoRequest*,
                                 sysext_v1::GetHostnameInfoResponse* response) override {
        return forwardToHandler(response, [] {
            sysext_v1::GetHostnameInfoResponse reply;
            reply.set_computer_name("Test Mac");
            reply.set_error("");
            return reply;
        });
    }
    grpc::Status PrepareForUninstall(grpc::ServerContext*, const sysext_v1::PrepareForUninstallRequest*,
                                     sysext_v1::PrepareForUninstallResponse* response) override {
        return forwardToHandler(response, []() -> sysext_v1::PrepareForUninstallResponse {
            throw std::runtime_error("The extension's state could not be read.");
        });
    }
};

TEST(ServiceProvider, ForwardsRepliesAndFailuresAndLeavesUnknownMethodsUnimplemented) {
    testing::TempRoot root;
    TwoHandlerProvider provider;
    testing::GrpcTestServer server(provider);
    sysext_v1::SysextService::Stub stub(server.channel());

    grpc::ClientContext hostnameContext;
    sysext_v1::GetHostnameInfoResponse hostname;
    ASSERT_TRUE(stub.GetHostnameInfo(&hostnameContext, {}, &hostname).ok());
    EXPECT_EQ(hostname.computer_name(), "Test Mac");
    EXPECT_TRUE(hostname.has_error());

    grpc::ClientContext uninstallContext;
    sysext_v1::PrepareForUninstallResponse uninstall;
    const grpc::Status failed = stub.PrepareForUninstall(&uninstallContext, {}, &uninstall);
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(failed.error_message(), "The extension's state could not be read.");
    EXPECT_FALSE(uninstall.has_error());

    // Every method has its handler now; a name the service does not have stays unimplemented.
    for (const char* method : {"unmountVolume", "NoSuchMethod"}) {
        const testing::RawCallResult result =
            testing::rawUnaryCall(server.channel(), testing::sysextMethodPath(method), "");
        EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    }
}

}  // namespace
}  // namespace tarvelon::app
