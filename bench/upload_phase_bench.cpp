// One EDR upload phase of the portal client (25 payload files of 1 MB: PUTs to storage, then the
// notices) against the loopback portal, beside bare libcurl PUTs of the same files in the same run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/continuous_clock.h"
#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "velmora/event_uploaders.h"
#include "velmora/portal_server.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
using tarvelon::common::EventPayload;
using tarvelon::testing::TestPortal;

constexpr int kPayloads = 25;
constexpr std::size_t kUncompressedSize = 1024 * 1024;

struct Fixture {
    tarvelon::testing::TempRoot root;
    TestPortal portal;
    std::vector<EventPayload> payloads;
    std::vector<std::string> urls;

    Fixture() {
        tarvelon::platform::oslog::setStandardErrorEnabled(false);
        tarvelon::common::EventPayloadFileCoordinator store(
            tarvelon::common::EventPayloadFileCoordinator::LogType::edr,
            tarvelon::common::agentDirectory().appendingPathComponent("events", true),
            tarvelon::common::EventPayloadFileCoordinator::Config{5, 50, kPayloads, 3600});
        // Random bytes do not compress: each file stays about 1 MB.
        std::mt19937_64 random(7);
        for (int i = 0; i < kPayloads; ++i) {
            std::string bytes(kUncompressedSize, '\0');
            for (auto& c : bytes) c = static_cast<char>(random());
            store.storePayload(bytes, 1000);
        }
        payloads = store.retrievePendingUploads();
        for (int i = 0; i < kPayloads; ++i) urls.push_back(portal.storageURL("p" + std::to_string(i), "sig=x"));
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_EDRUploadPhase(benchmark::State& state) {
    auto& f = fixture();
    fnd::ManualContinuousClock clock;
    tarvelon::common::AgentConfig agent;
    agent.apiURLString = f.portal.apiURL();
    agent.agentID = 1;
    tarvelon::velmora::PortalServer server(
        agent, std::nullopt, nullptr,
        {tarvelon::velmora::RetryContext{&clock, {}}, tarvelon::velmora::UploadStorageSettings{}});
    tarvelon::velmora::EDREventUploader uploader(server);
    tarvelon::velmora::SyncResponse response;
    response.time = 1;
    response.presignedURLStrings = f.urls;
    for (auto _ : state) benchmark::DoNotOptimize(server.uploadChunks(uploader, f.payloads, response).size());
    state.SetBytesProcessed(state.iterations() * kPayloads * f.payloads.front().size);
}
BENCHMARK(BM_EDRUploadPhase)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 25 PUTs with one kept easy handle and nothing else: no notices, no checks.
void BM_BareCurlPuts(benchmark::State& state) {
    auto& f = fixture();
    CURL* handle = curl_easy_init();
    for (auto _ : state) {
        for (int i = 0; i < kPayloads; ++i) {
            FILE* file = std::fopen(f.payloads[i].url.path().c_str(), "rb");
            curl_easy_reset(handle);
            curl_easy_setopt(handle, CURLOPT_URL, f.urls[i].c_str());
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(handle, CURLOPT_PROXY, "");
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_READDATA, file);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(f.payloads[i].size));
            curl_slist* headers = curl_slist_append(nullptr, "Expect:");
            headers = curl_slist_append(headers, ("Content-MD5: " + f.payloads[i].signature).c_str());
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
            curl_easy_perform(handle);
            curl_slist_free_all(headers);
            std::fclose(file);
        }
    }
    curl_easy_cleanup(handle);
    state.SetBytesProcessed(state.iterations() * kPayloads * f.payloads.front().size);
}
BENCHMARK(BM_BareCurlPuts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv, {{"BM_EDRUploadPhase/real_time", "BM_BareCurlPuts/real_time"}});
}
