// Unary SysextService round trips on the daemon socket: the generated stub with typed messages,
// beside a bare grpc++ generic call carrying the same request bytes to the same handler on the
// same socket and channel (no message code on the client). Both block the calling thread on a
// completion queue; run with 1 and 8 concurrent callers sharing the one channel, as the
// application's daemon connection does. The ratio of the two is what the stub and message
// coding add.

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <string>

#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace {

namespace v1 = ::tarvelon::agent::darwin::v1;

constexpr char kRules[] =
    R"([{"id":"allow-portal","action":"allow","direction":"outbound","remoteHost":"portal.example.com",)"
    R"("remotePort":"443","protocol":"tcp"},{"id":"allow-dns","action":"allow","direction":"outbound",)"
    R"("remotePort":"53","protocol":"udp"},{"id":"block-rest","action":"block","direction":"any"}])";

// A trivial handler: the reply an isolation call gets, computed once.
class TrivialService final : public v1::SysextService::Service {
public:
    TrivialService() {
        auto* status = reply_.mutable_host_isolation_status();
        status->set_host_isolation_activation_status(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
        status->set_rules(kRules);
        status->set_can_connect(true);
        status->set_can_dns(true);
        reply_.set_error("");
    }
    grpc::Status IsolateHost(grpc::ServerContext*, const v1::IsolateHostRequest*,
                             v1::IsolateHostResponse* reply) override {
        *reply = reply_;
        return grpc::Status::OK;
    }

private:
    v1::IsolateHostResponse reply_;
};

struct Fixture {
    Fixture() { request.set_rules(kRules); }

    tarvelon::testing::TempRoot root;
    TrivialService service;
    tarvelon::testing::GrpcTestServer server{service};
    std::shared_ptr<grpc::Channel> channel = server.channel();
    v1::IsolateHostRequest request;
    std::string requestBytes = request.SerializeAsString();
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_GeneratedStub(benchmark::State& state) {
    Fixture& shared = fixture();
    v1::SysextService::Stub stub(shared.channel);
    for (auto _ : state) {
        grpc::ClientContext context;
        v1::IsolateHostResponse reply;
        const grpc::Status status = stub.IsolateHost(&context, shared.request, &reply);
        if (!status.ok()) state.SkipWithError(status.error_message().c_str());
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareGenericCall(benchmark::State& state) {
    Fixture& shared = fixture();
    grpc::GenericStub stub(shared.channel);
    grpc::CompletionQueue queue;
    const std::string path = tarvelon::testing::sysextMethodPath("IsolateHost");
    for (auto _ : state) {
        grpc::Slice slice(shared.requestBytes.data(), shared.requestBytes.size());
        grpc::ByteBuffer request(&slice, 1);
        grpc::ClientContext context;
        grpc::ByteBuffer reply;
        grpc::Status status;
        auto call = stub.PrepareUnaryCall(&context, path, request, &queue);
        call->StartCall();
        call->Finish(&reply, &status, &context);
        void* tag = nullptr;
        bool ok = false;
        queue.Next(&tag, &ok);
        if (!status.ok()) state.SkipWithError(status.error_message().c_str());
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
}

BENCHMARK(BM_GeneratedStub)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareGenericCall)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
