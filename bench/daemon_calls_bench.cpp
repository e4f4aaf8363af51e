// The daemon's small gRPC calls through the real `Tarvelon daemonctl run`, started under a temporary
// root beside its extension, against a bare grpc++ server with empty handlers on a unix socket in
// the same root, in a process of its own as the daemon is (a server in the calling process would
// save the switch between processes, which no daemon can). Both are called through the generated
// stub on a channel that stays open, as the agent's daemon client calls. The ratio of
// GetHostnameInfo to the empty handler is what the daemon adds to a call that asks little of it
// (its logging, the host-name reads); the status check is shown for its own time (two extension
// calls, both reachability probes, the bundle's reads).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/ratios.h"
#include "testing/sysext_test_service.h"
#include "testing/system_root.h"
#include "testing/temp_root.h"

namespace {

namespace v1 = ::tarvelon::agent::darwin::v1;

class EmptyService final : public v1::SysextService::Service {
public:
    grpc::Status GetHostnameInfo(grpc::ServerContext*, const v1::GetHostnameInfoRequest*,
                                 v1::GetHostnameInfoResponse*) override {
        return grpc::Status::OK;
    }
};

// The empty handlers served by a child process, forked before this process starts any gRPC work.
class BareServerProcess {
public:
    explicit BareServerProcess(std::string socketPath) : socketPath_(std::move(socketPath)) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ready[0]);
            EmptyService service;
            tarvelon::testing::GrpcTestServer server(service, socketPath_);
            const char done = 1;
            if (::write(ready[1], &done, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char done = 0;
        const bool started = ::read(ready[0], &done, 1) == 1;
        ::close(ready[0]);
        if (!started) throw std::runtime_error("the bare server did not start");
    }
    ~BareServerProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    BareServerProcess(const BareServerProcess&) = delete;
    BareServerProcess& operator=(const BareServerProcess&) = delete;

    const std::string& socketPath() const { return socketPath_; }

private:
    std::string socketPath_;
    pid_t pid_ = -1;
};

struct Fixture {
    Fixture() {
        if (system.startExtension() == nullptr || system.startDaemon() == nullptr) {
            throw std::runtime_error("the daemon or its extension did not start; see " + root.path());
        }
        daemon = v1::SysextService::NewStub(tarvelon::testing::unixChannel(tarvelon::testing::daemonSocketPath()));
        bare = v1::SysextService::NewStub(tarvelon::testing::unixChannel(server.socketPath()));
    }

    tarvelon::testing::TempRoot root;
    BareServerProcess server{root("/bare.sock")};
    // Destroyed before the root, so every process ends before the root goes.
    tarvelon::testing::SystemRoot system{
        root, {TARVELON_EXECUTABLE, SYSEXT_EXECUTABLE, VELMORA_EXECUTABLE, LAUNCHCTL_TOOL, SYSEXT_CALL}};
    std::unique_ptr<v1::SysextService::Stub> daemon;
    std::unique_ptr<v1::SysextService::Stub> bare;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

template <class Request, class Response>
void call(benchmark::State& state,
          grpc::Status (v1::SysextService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
          v1::SysextService::Stub& stub) {
    for (auto _ : state) {
        grpc::ClientContext context;
        Response reply;
        const grpc::Status status = (stub.*method)(&context, Request(), &reply);
        if (!status.ok()) {
            state.SkipWithError(status.error_message().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_DaemonGetHostnameInfo(benchmark::State& state) {
    call(state, &v1::SysextService::Stub::GetHostnameInfo, *fixture().daemon);
}

void BM_BareEmptyHandler(benchmark::State& state) {
    call(state, &v1::SysextService::Stub::GetHostnameInfo, *fixture().bare);
}

void BM_DaemonCheckSysextStatus(benchmark::State& state) {
    call(state, &v1::SysextService::Stub::CheckSysextStatus, *fixture().daemon);
}

BENCHMARK(BM_DaemonGetHostnameInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEmptyHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonCheckSysextStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv, {{"BM_DaemonGetHostnameInfo", "BM_BareEmptyHandler"}});
}
