// One wake-up of the agent's loop from a check-in that answers 200 to the result PUT: the check-in
// HEAD, the verification GET, the ping POST and one task's result PUT against the loopback HTTPS
// test portal, with the extension status poller answered by the fake daemon. Beside it the same
// requests made bare with libcurl under the same connection policy (a fresh verified TLS
// connection per request), whole and split per request, in the same run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/macos/statuschecker/statuschecker.h"
#include "agent/portal/nuvo.h"
#include "agent/portal/ping.h"
#include "agent/portal/portal_test_support.h"
#include "agent/run/task_loop.h"
#include "agent/tasks/task.h"
#include "bench/ratios.h"
#include "platform/foundation/base64.h"
#include "testing/fake_daemon.h"
#include "testing/test_portal.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace {

namespace agent = tarvelon::agent;
namespace vlib = tarvelon::vlib;
using tarvelon::testing::TestPortal;
using Route = TestPortal::Route;

constexpr const char* kAPIKey = "Key0123456789abcdef0123456789abc";
agent::TaskT benchTaskRecord() {
    agent::TaskT task;
    task.ID = 7;
    task.Type = "bench_task";
    return task;
}

constexpr const char* kPingReply = R"({"tasks":[{"id":7,"type":"bench_task"}]})";

class BenchTask final : public agent::TaskI {
public:
    explicit BenchTask(agent::TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return false; }
    tarvelon::platform::gostd::Result<void> Process(agent::RunningConfigT&) override {
        task_.Results = vlib::json::Value{{"contained", true}};
        return {};
    }
    agent::TaskT& Task() override { return task_; }

private:
    agent::TaskT task_;
};

struct Fixture {
    // The loopback portal with the agent's trust store and pin set to its chain.
    agent::testsupport::PortalEnvironment environment;
    TestPortal& portal = environment.portal;
    tarvelon::testing::FakeDaemon daemon;
    tarvelon::agent::surveyloop::FakeWaitClock pollerClock;
    agent::statuschecker::StatusChecker poller{[] {}, {nullptr, nullptr, &pollerClock}};
    const std::string trusted = vlib::settings::Get().trustedCertificates;
    agent::RunningConfigT running;
    std::string pingBody;
    std::string resultBody;

    Fixture() {
        vlib::log::SetLevel(static_cast<int>(vlib::log::Level::error));
        portal.setDefault(Route::ping, TestPortal::Reply(201, kPingReply));

        running.RootDir = environment.root.makeDirectory("/agent");
        running.UpdateConfig([this](agent::AgentConfigT& config) {
            config = agent::DefaultAgentConfig();
            config.APIUrl = portal.agentAPIURL();
            config.NuvoUrl = portal.checkInURL();
            config.AgentID = 42;
            config.APIKey = kAPIKey;
        });
        running.updatePortal();
        agent::TaskFactories factories;
        factories.common["bench_task"] = [](agent::TaskT task) { return std::make_shared<BenchTask>(std::move(task)); };
        running.TaskManager.setFactories(std::move(factories));
        running.HostInfo.Hostname = "mac-mini.example";

        poller.start();
        while (!poller.get()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        agent::PingData data;
        data.HostInfo = running.HostInfo;
        pingBody = *vlib::json::Marshal(data);
        BenchTask task(benchTaskRecord());
        (void)task.Process(running);
        task.Task().Status = "success";
        resultBody = *vlib::json::Marshal(task.Task().ToResults());
    }

    agent::LoopHooks hooks() {
        agent::LoopHooks made;
        made.poller = &poller;
        made.exit = [](int) {};
        return made;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::size_t discardReply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One bare request with a fresh verified TLS connection; the reply's body is read and dropped.
long bareRequest(const Fixture& f, const char* method, const std::string& url, const std::string* body,
                 const std::string& user, const std::string& password) {
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardReply);
    if (std::string(method) == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
    }
    if (body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(handle, CURLOPT_CAINFO, f.trusted.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    const std::string authorization =
        "Authorization: Basic " + tarvelon::platform::foundation::base64Encode(user + ":" + password);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, authorization.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return status;
}

long bareCheckIn(const Fixture& f) {
    return bareRequest(f, "HEAD", f.portal.checkInURL(), nullptr, vlib::vlib::HexMD5HashOfBytes("42"),
                       vlib::vlib::HexMD5HashOfBytes(kAPIKey));
}
long bareVerify(const Fixture& f) {
    return bareRequest(f, "GET", f.portal.agentAPIURL() + "/agents/42/verify", nullptr, "42", kAPIKey);
}
long barePing(const Fixture& f) {
    return bareRequest(f, "POST", f.portal.agentAPIURL() + "/ping", &f.pingBody, "42", kAPIKey);
}
long barePut(const Fixture& f) {
    return bareRequest(f, "PUT", f.portal.agentAPIURL() + "/tasks/7", &f.resultBody, "42", kAPIKey);
}

void BM_CheckInAndTaskPass(benchmark::State& state) {
    auto& f = fixture();
    agent::SurveyTaskLoop loop(f.running, false, f.hooks());
    for (auto _ : state) {
        auto pending = agent::NuvoPhoneHome(f.running);
        if (!pending || !*pending) state.SkipWithError("the check-in found no work");
        loop.TaskLoop();
        f.portal.clearJournal();
    }
}
BENCHMARK(BM_CheckInAndTaskPass)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCheckInAndTaskPass(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        bareCheckIn(f);
        bareVerify(f);
        barePing(f);
        barePut(f);
        f.portal.clearJournal();
    }
}
BENCHMARK(BM_BareCheckInAndTaskPass)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CheckIn(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(agent::NuvoPhoneHome(f.running));
    f.portal.clearJournal();
}
BENCHMARK(BM_CheckIn)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCheckIn(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(bareCheckIn(f));
    f.portal.clearJournal();
}
BENCHMARK(BM_BareCheckIn)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.running.verifyRegistration());
    f.portal.clearJournal();
}
BENCHMARK(BM_Verify)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(bareVerify(f));
    f.portal.clearJournal();
}
BENCHMARK(BM_BareVerify)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Ping(benchmark::State& state) {
    auto& f = fixture();
    agent::PingData data;
    data.HostInfo = f.running.HostInfo;
    for (auto _ : state) benchmark::DoNotOptimize(f.running.Ping(data));
    f.portal.clearJournal();
}
BENCHMARK(BM_Ping)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BarePing(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(barePing(f));
    f.portal.clearJournal();
}
BENCHMARK(BM_BarePing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ResultPut(benchmark::State& state) {
    auto& f = fixture();
    BenchTask task(benchTaskRecord());
    (void)task.Process(f.running);
    task.Task().Status = "success";
    const auto results = task.Task().ToResults();
    for (auto _ : state) benchmark::DoNotOptimize(f.running.PutTask(results));
    f.portal.clearJournal();
}
BENCHMARK(BM_ResultPut)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareResultPut(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(barePut(f));
    f.portal.clearJournal();
}
BENCHMARK(BM_BareResultPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(
        argc, argv,
        {
            {"BM_CheckInAndTaskPass/real_time", "BM_BareCheckInAndTaskPass/real_time"},
            {"BM_CheckIn/real_time", "BM_BareCheckIn/real_time"},
            {"BM_Verify/real_time", "BM_BareVerify/real_time"},
            {"BM_Ping/real_time", "BM_BarePing/real_time"},
            {"BM_ResultPut/real_time", "BM_BareResultPut/real_time"},
        });
}
