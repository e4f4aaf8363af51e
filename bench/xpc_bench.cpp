// XPC round trips: each request opens its own unix-socket connection, both ends check the other's
// code identity, and the message and reply travel as length-prefixed JSON. Measured beside a bare
// unix-socket round trip (connect, one small frame each way) to show what the library adds, for a
// small route ("checkFullDiskAccess") and for "retrieveEventPayloads" answering 25 payloads; the
// ratios to the bare round trip are printed at the end. Each case also counts, per round trip, the
// context switches of the whole process (client and server threads together) and its CPU time:
// wakeups are what a round trip mostly costs on a virtual machine, and they are repeatable where
// the times are not.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "bench/ratios.h"
#include "common/xpc/daemon_to_extension.h"
#include "common/xpc/xpc_test_support.h"
#include "platform/oslog/logger.h"
#include "testing/temp_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace xpc = tarvelon::platform::xpc;
namespace common = tarvelon::common;

struct Fixture {
    Fixture() {
        tarvelon::platform::oslog::setStandardErrorEnabled(false);
        common::test::signThisProgram("TEAMA12345");
        server = xpc::Server::forMachService("TEAMA12345.bench", xpc::sameTeamRequirement(identities));
        server->registerRoute(common::DaemonToExtension::checkFullDiskAccess(), [] { return true; });
        for (int i = 0; i < 25; ++i) payloads.push_back(common::test::payload(i));
        server->registerRoute(common::DaemonToExtension::retrieveEventPayloads(),
                              [this](const common::RetrieveEventPayloadsRequest&) { return payloads; });
        server->start();
    }

    tarvelon::testing::TempRoot root;
    tarvelon::platform::security::SystemCodeIdentityProvider identities;
    std::vector<common::EventPayload> payloads;
    std::unique_ptr<xpc::Server> server;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Counts what a run of round trips cost the whole process: context switches (voluntary and not)
// and CPU time, reported per iteration.
class ProcessCost {
public:
    explicit ProcessCost(benchmark::State& state) : state_(state) { ::getrusage(RUSAGE_SELF, &start_); }
    ~ProcessCost() {
        rusage end;
        ::getrusage(RUSAGE_SELF, &end);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        const double switches =
            static_cast<double>((end.ru_nvcsw - start_.ru_nvcsw) + (end.ru_nivcsw - start_.ru_nivcsw));
        const double cpu =
            seconds(end.ru_utime) - seconds(start_.ru_utime) + seconds(end.ru_stime) - seconds(start_.ru_stime);
        using Counter = benchmark::Counter;
        state_.counters["switches"] = Counter(switches, Counter::kAvgIterations);
        state_.counters["process_cpu_us"] = Counter(cpu * 1e6, Counter::kAvgIterations);
    }
    ProcessCost(const ProcessCost&) = delete;
    ProcessCost& operator=(const ProcessCost&) = delete;

private:
    benchmark::State& state_;
    rusage start_{};
};

common::ExtensionConnection connection() {
    return common::ExtensionConnection(
        xpc::Client::forMachService("TEAMA12345.bench", xpc::sameTeamRequirement(fixture().identities)));
}

void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
    fixture();
    const std::string path = xpc::machServiceSocketPath("bare");
    xpc::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::unlink(path.c_str());
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 128);
    std::thread echo([&] {
        for (;;) {
            xpc::FileDescriptor connection(::accept(listener.get(), nullptr, nullptr));
            const auto frame = xpc::readFrame(connection.get());
            if (!frame || *frame == "stop") return;
            (void)xpc::writeFrame(connection.get(), *frame);
        }
    });
    {
        const ProcessCost cost(state);
        for (auto _ : state) {
            auto socket = xpc::connectToSocket(path);
            (void)xpc::writeFrame(socket->get(), R"({"reply":true})");
            benchmark::DoNotOptimize(xpc::readFrame(socket->get()));
        }
    }
    (void)xpc::writeFrame(xpc::connectToSocket(path)->get(), "stop");
    echo.join();
}
BENCHMARK(BM_BareUnixSocketRoundTrip)->UseRealTime();

void BM_SmallRoute(benchmark::State& state) {
    const auto extension = connection();
    const ProcessCost cost(state);
    for (auto _ : state) benchmark::DoNotOptimize(extension.checkFullDiskAccess());
}
BENCHMARK(BM_SmallRoute)->UseRealTime();

void BM_RetrieveEventPayloads25(benchmark::State& state) {
    const auto extension = connection();
    const common::RetrieveEventPayloadsRequest request{common::test::configuration(), common::SIEMMetrics{}};
    const ProcessCost cost(state);
    for (auto _ : state) benchmark::DoNotOptimize(extension.retrieveEventPayloads(request));
}
BENCHMARK(BM_RetrieveEventPayloads25)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(
        argc, argv,
        {{"BM_SmallRoute/real_time", "BM_BareUnixSocketRoundTrip/real_time"},
         {"BM_RetrieveEventPayloads25/real_time", "BM_BareUnixSocketRoundTrip/real_time"}});
}
