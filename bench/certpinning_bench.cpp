// Requests per second through a pinned client (pin on the intermediate, chain and host verified,
// our redirect loop, one easy handle per request, shared connection cache) to the loopback HTTPS
// server, beside one bare libcurl easy handle doing the same GETs with the same connection policy
// (kept-alive connection, TLS 1.2 or later, verification on, no proxy). Small reply and 1 MiB
// reply. Compare the pairs' rates in the same run: the ratio is the cost of our layer.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "testing/cert_chain.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"
#include "vlib/certpinning/certpinning.h"

namespace {

namespace certpinning = tarvelon::vlib::certpinning;
namespace http = tarvelon::vlib::http;
using tarvelon::testing::CertChain;
using tarvelon::testing::TestHttpServer;

// One server and trust store for the whole run.
struct Fixture {
    CertChain chain;
    tarvelon::testing::TempRoot root;
    std::string caBundle = root.writeFile("/ca.pem", chain.rootPem());
    TestHttpServer server{TestHttpServer::Tls{&chain}};

    Fixture() {
        server.handle().set_keep_alive_max_count(1 << 30);
        server.handle().Get("/small", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{\"status\":\"ok\"}", "application/json");
        });
        const std::string large(1 << 20, 'x');
        server.handle().Get("/large", [large](const httplib::Request&, httplib::Response& response) {
            response.set_content(large, "application/octet-stream");
        });
        server.start();
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

std::string pathOf(const benchmark::State& state) { return state.range(0) == 0 ? "/small" : "/large"; }

void pinnedClient(benchmark::State& state) {
    Fixture& f = fixture();
    const auto digest = f.chain.intermediate().publicKeyDigest();
    certpinning::DialerOptions options{.TLSConfig = {f.caBundle},
                                       .Fingerprints = {certpinning::Fingerprint(digest.begin(), digest.end())},
                                       .Tracer = nullptr};
    http::ClientOptions clientOptions;
    clientOptions.dialer = certpinning::NewDialerWithOptions(options, false);
    clientOptions.proxyFromEnvironment = false;
    http::Client client(clientOptions);
    const std::string url = f.server.url(pathOf(state));
    std::string body;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        body.clear();
        auto response = client.Do({.URL = url}, http::intoString(body, 1 << 30));
        if (!response || response->StatusCode != 200) {
            state.SkipWithError("request failed");
            break;
        }
        bytes += static_cast<std::int64_t>(body.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

size_t appendBody(char* data, size_t size, size_t count, void* userData) {
    static_cast<std::string*>(userData)->append(data, size * count);
    return size * count;
}

void bareCurl(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string url = f.server.url(pathOf(state));
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, f.caBundle.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        body.clear();
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK ||
            (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            state.SkipWithError("request failed");
            break;
        }
        bytes += static_cast<std::int64_t>(body.size());
    }
    curl_easy_cleanup(easy);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

BENCHMARK(pinnedClient)->ArgName("large")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(bareCurl)->ArgName("large")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
