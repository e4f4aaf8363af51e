// One reply of many small tasks dispatched, run and each reported by PUT to the loopback HTTPS
// portal with the agent's pinned client, beside bare libcurl PUTs of the same bodies with the same
// connection policy (a fresh verified TLS connection per request), in the same run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/portal/portal_test_support.h"
#include "agent/tasks/task.h"
#include "bench/ratios.h"
#include "platform/foundation/base64.h"
#include "testing/test_portal.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"

namespace {

namespace agent = tarvelon::agent;
namespace vlib = tarvelon::vlib;
using tarvelon::testing::TestPortal;

constexpr int kTasks = 50;
constexpr const char* kAPIKey = "bench-api-key";

class Handler final : public agent::TaskI {
public:
    explicit Handler(agent::TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return false; }
    tarvelon::platform::gostd::Result<void> Process(agent::RunningConfigT&) override {
        task_.Results = vlib::json::Value{{"path", "/Users/someone/file.txt"}, {"size", 1234}};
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
    const std::string trusted = vlib::settings::Get().trustedCertificates;
    std::vector<agent::TaskT> tasks;
    std::vector<std::string> bodies;

    Fixture() {
        vlib::log::SetLevel(static_cast<int>(vlib::log::Level::error));
        for (int i = 0; i < kTasks; ++i) {
            agent::TaskT task;
            task.ID = 1000 + i;
            task.Type = "get_file";
            task.Priority = i % 3;
            task.Params.bytes = R"({"path":"/Users/someone/file.txt"})";
            tasks.push_back(task);
            Handler handler(task);
            agent::RunningConfigT unused;
            (void)handler.Process(unused);
            handler.Task().Status = "success";
            bodies.push_back(*vlib::json::Marshal(handler.Task().ToResults()));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TaskReplyDispatchedAndReported(benchmark::State& state) {
    auto& f = fixture();
    agent::RunningConfigT running;
    agent::AgentConfigT config;
    config.APIUrl = f.portal.agentAPIURL();
    config.APIKey = kAPIKey;
    config.HTTPUsername = "42";
    config.HTTPPassword = kAPIKey;
    running.SetConfig(config);
    agent::TaskFactories factories;
    factories.common["get_file"] = [](agent::TaskT task) { return std::make_shared<Handler>(std::move(task)); };
    running.TaskManager.setFactories(std::move(factories));
    for (auto _ : state) {
        running.BuildAndProcessTasks(f.tasks, {}, {});
        f.portal.clearJournal();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TaskReplyDispatchedAndReported)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCurlPuts(benchmark::State& state) {
    auto& f = fixture();
    const std::string authorization =
        "Authorization: Basic " + tarvelon::platform::foundation::base64Encode(std::string("42:") + kAPIKey);
    CURL* handle = curl_easy_init();
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) {
            const std::string url = f.portal.agentAPIURL() + "/tasks/" + std::to_string(f.tasks[i].ID);
            curl_easy_reset(handle);
            curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(handle, CURLOPT_PROXY, "");
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, f.bodies[i].data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.bodies[i].size()));
            curl_easy_setopt(handle, CURLOPT_CAINFO, f.trusted.c_str());
            curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
            curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
            curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            headers = curl_slist_append(headers, authorization.c_str());
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
            curl_easy_perform(handle);
            curl_slist_free_all(headers);
        }
        f.portal.clearJournal();
    }
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BareCurlPuts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(
        argc, argv, {{"BM_TaskReplyDispatchedAndReported/real_time", "BM_BareCurlPuts/real_time"}});
}
