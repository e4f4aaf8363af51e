// The agent's daemon client against the fake daemon on a socket under a temporary root: a status
// call on a fresh client (channel, connection, call, close), as every poll and task makes it, and
// a driver creation (the same plus the snapshot's conversion), beside bare grpc++ generic calls
// carrying the same request bytes on the same socket, once on a fresh channel and once on a
// shared one. The ratios show what the client adds to the channel and call it cannot avoid.

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <string>

#include "agent/macos/sysex/network_extension_driver.h"
#include "bench/ratios.h"
#include "testing/fake_daemon.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace {

namespace sysex = tarvelon::agent::sysex;
namespace v1 = ::tarvelon::agent::darwin::v1;

struct Fixture {
    Fixture() {
        v1::CheckSysextStatusResponse reply;
        reply.set_bundle_id("com.tarvelon.sysext");
        reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
        reply.set_version("2.4.1");
        reply.set_network_filter_preauthorization_status(v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED);
        auto* isolation = reply.mutable_host_isolation_status();
        isolation->set_host_isolation_activation_status(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
        isolation->set_rules(R"([{"id":"allow-portal","action":"allow","remoteHost":"portal.example.com"}])");
        daemon.setReply("CheckSysextStatus", reply);
    }

    tarvelon::testing::TempRoot root;
    tarvelon::testing::FakeDaemon daemon;
    std::string request = v1::CheckSysextStatusRequest().SerializeAsString();
    std::string path = tarvelon::testing::sysextMethodPath("CheckSysextStatus");
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

bool bareCall(grpc::GenericStub& stub, const Fixture& shared) {
    grpc::CompletionQueue queue;
    grpc::Slice slice(shared.request.data(), shared.request.size());
    grpc::ByteBuffer request(&slice, 1);
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&context, shared.path, request, &queue);
    call->StartCall();
    call->Finish(&reply, &status, &context);
    void* tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status.ok();
}

void BM_ClientStatusCall(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        auto client = sysex::NewSystemExtensionClient();
        auto result = (*client)->GetSysextStatus();
        if (result.err) state.SkipWithError(result.err->text().c_str());
        (*client)->Close();
        benchmark::DoNotOptimize(result);
    }
}

void BM_DriverCreation(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        auto driver = sysex::NewNetworkExtensionDriver();
        if (!driver)
            state.SkipWithError(driver.error().text().c_str());
        else
            (*driver)->Close();
    }
}

void BM_BareCallFreshChannel(benchmark::State& state) {
    Fixture& shared = fixture();
    for (auto _ : state) {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        grpc::GenericStub stub(
            grpc::CreateCustomChannel(tarvelon::testing::unixTarget(tarvelon::testing::daemonSocketPath()),
                                      grpc::InsecureChannelCredentials(), arguments));
        if (!bareCall(stub, shared)) state.SkipWithError("bare call failed");
    }
}

void BM_BareCallSharedChannel(benchmark::State& state) {
    Fixture& shared = fixture();
    grpc::GenericStub stub(tarvelon::testing::unixChannel(tarvelon::testing::daemonSocketPath()));
    for (auto _ : state) {
        if (!bareCall(stub, shared)) state.SkipWithError("bare call failed");
    }
}

BENCHMARK(BM_ClientStatusCall)->UseRealTime();
BENCHMARK(BM_DriverCreation)->UseRealTime();
BENCHMARK(BM_BareCallFreshChannel)->UseRealTime();
BENCHMARK(BM_BareCallSharedChannel)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv,
                                          {{"BM_ClientStatusCall/real_time", "BM_BareCallFreshChannel/real_time"},
                                           {"BM_DriverCreation/real_time", "BM_BareCallFreshChannel/real_time"},
                                           {"BM_ClientStatusCall/real_time", "BM_BareCallSharedChannel/real_time"}});
}
