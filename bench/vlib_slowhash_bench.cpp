// The portable digests against OpenSSL's EVP on the same 1 MiB buffer, in the same run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "vlib/slowhash/sha1/sha1.h"
#include "vlib/slowhash/sha256/sha256.h"

namespace {

const std::string& buffer() {
    static const std::string data = [] {
        std::string text(1 << 20, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + 7);
        return text;
    }();
    return data;
}

void BM_PortableSHA1(benchmark::State& state) {
    for (auto _ : state) {
        tarvelon::vlib::slowhash::sha1::Digest d;
        d.Write(buffer());
        benchmark::DoNotOptimize(d.Sum());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer().size()));
}
BENCHMARK(BM_PortableSHA1);

void BM_PortableSHA256(benchmark::State& state) {
    for (auto _ : state) {
        auto d = tarvelon::vlib::slowhash::sha256::New();
        d.Write(buffer());
        benchmark::DoNotOptimize(d.Sum());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer().size()));
}
BENCHMARK(BM_PortableSHA256);

void evp(benchmark::State& state, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(buffer().data(), buffer().size(), out, &size, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer().size()));
}

void BM_OpenSSLSHA1(benchmark::State& state) { evp(state, EVP_sha1()); }
BENCHMARK(BM_OpenSSLSHA1);

void BM_OpenSSLSHA256(benchmark::State& state) { evp(state, EVP_sha256()); }
BENCHMARK(BM_OpenSSLSHA256);

}  // namespace

BENCHMARK_MAIN();
