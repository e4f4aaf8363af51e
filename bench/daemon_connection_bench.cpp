// What a command pays to reach the daemon once: constructing a DaemonConnection (socket check,
// channel, SIGTERM reaction) and its first CheckSysextStatus, beside a bare grpc++ channel and the
// same call through the generated stub on the same socket. Both channels get a connection of their
// own (a local subchannel pool), so each iteration connects afresh on both sides.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/connection/daemon_connection.h"
#include "bench/ratios.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace {

namespace v1 = ::tarvelon::agent::darwin::v1;

// A trivial handler with a reply of the usual size.
class TrivialService final : public v1::SysextService::Service {
public:
    TrivialService() {
        reply_.set_bundle_id("com.tarvelon.sysext");
        reply_.set_status(v1::SYSEXT_STATUS_INSTALLED);
        reply_.set_version("2.4.1");
        reply_.set_full_disk_access_enabled(true);
        reply_.set_network_filter_preauthorization_status(v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED);
        reply_.mutable_host_isolation_status()->set_host_isolation_activation_status(
            v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
        reply_.set_error("");
    }
    grpc::Status CheckSysextStatus(grpc::ServerContext*, const v1::CheckSysextStatusRequest*,
                                   v1::CheckSysextStatusResponse* reply) override {
        *reply = reply_;
        return grpc::Status::OK;
    }

private:
    v1::CheckSysextStatusResponse reply_;
};

struct Fixture {
    tarvelon::testing::TempRoot root;
    TrivialService service;
    tarvelon::testing::GrpcTestServer server{service, tarvelon::app::DaemonConnection::socketPath()};
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_DaemonConnectionFirstCall(benchmark::State& state) {
    fixture();
    const tarvelon::platform::oslog::Logger logger("com.tarvelon.app", "bench");
    for (auto _ : state) {
        const auto connection = tarvelon::app::DaemonConnection::make(logger);
        benchmark::DoNotOptimize(connection->client().CheckSysextStatus({}));
    }
}

void BM_BareChannelFirstCall(benchmark::State& state) {
    const std::string target = "unix:" + fixture().server.socketPath();
    for (auto _ : state) {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        v1::SysextService::Stub stub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments));
        grpc::ClientContext context;
        v1::CheckSysextStatusResponse reply;
        const grpc::Status status = stub.CheckSysextStatus(&context, v1::CheckSysextStatusRequest(), &reply);
        if (!status.ok()) state.SkipWithError(status.error_message().c_str());
        benchmark::DoNotOptimize(reply);
    }
}

BENCHMARK(BM_DaemonConnectionFirstCall);
BENCHMARK(BM_BareChannelFirstCall);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv, {{"BM_DaemonConnectionFirstCall", "BM_BareChannelFirstCall"}});
}
