// The shared URL-loading client against a bare libcurl easy handle with the same options, both to
// the loopback test portal in the same run: small GETs, and a 16 MB file PUT.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <memory>

#include "platform/url_session/url_session.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace {

using tarvelon::platform::url_session::FileBody;
using tarvelon::platform::url_session::Request;
using tarvelon::platform::url_session::URLSession;
using tarvelon::testing::TestPortal;

constexpr std::size_t kFileSize = 16 * 1024 * 1024;

struct Fixture {
    tarvelon::testing::TempRoot root;
    TestPortal portal;
    std::string file;

    Fixture() {
        portal.putArchive("small", std::string(64, 's'));
        file = root.path() + "/payload.bin";
        std::ofstream(file, std::ios::binary) << std::string(kFileSize, 'p');
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The bare handle: one easy handle kept across requests, as the shared client's connection cache.
struct BareCurl {
    CURL* handle = curl_easy_init();
    std::string body;
    ~BareCurl() { curl_easy_cleanup(handle); }
    void common(const std::string& url) {
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        body.clear();
    }
};

void BM_SharedClientSmallGet(benchmark::State& state) {
    const Request request("GET", fixture().portal.archiveURL("small"));
    for (auto _ : state) benchmark::DoNotOptimize(URLSession::shared().send(request).body.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedClientSmallGet)->UseRealTime();

void BM_BareCurlSmallGet(benchmark::State& state) {
    BareCurl curl;
    const std::string url = fixture().portal.archiveURL("small");
    for (auto _ : state) {
        curl.common(url);
        curl_easy_perform(curl.handle);
        benchmark::DoNotOptimize(curl.body.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlSmallGet)->UseRealTime();

void BM_SharedClientFilePut(benchmark::State& state) {
    const Request request("PUT", fixture().portal.storageURL("big"), {{"Content-Type", "application/octet-stream"}},
                          FileBody{fixture().file});
    for (auto _ : state) benchmark::DoNotOptimize(URLSession::shared().send(request).response.statusCode);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_SharedClientFilePut)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCurlFilePut(benchmark::State& state) {
    BareCurl curl;
    const std::string url = fixture().portal.storageURL("big");
    for (auto _ : state) {
        FILE* file = std::fopen(fixture().file.c_str(), "rb");
        curl.common(url);
        curl_easy_setopt(curl.handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl.handle, CURLOPT_READDATA, file);
        curl_easy_setopt(curl.handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_perform(curl.handle);
        curl_slist_free_all(headers);
        std::fclose(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_BareCurlFilePut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
