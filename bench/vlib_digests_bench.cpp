// The one-pass file digests (MD5, portable SHA-1 and SHA-256) of a 256 MiB file, beside sha256sum
// of the same file and OpenSSL's SHA-256 alone over it, in the same run. The portable digests are
// slower by design; the ratios say by how much.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "vlib/vlib/file_details.h"

namespace {

constexpr std::size_t kFileSize = std::size_t{256} << 20;

const std::string& benchFile() {
    static const auto* root = new tarvelon::testing::TempRoot();
    static const std::string path = [] {
        std::string chunk(1 << 20, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
        const std::string file = root->writeFile("/bench/blob", "");
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        for (std::size_t written = 0; written < kFileSize; written += chunk.size()) {
            chunk[0] = static_cast<char>(written >> 20);
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        }
        ::close(fd);
        return file;
    }();
    return path;
}

void BM_OnePassFileDigests(benchmark::State& state) {
    for (auto _ : state) {
        auto result = tarvelon::vlib::vlib::GetFileDetailsAndHashes(benchFile());
        if (result.Err) state.SkipWithError(result.Err->text().c_str());
        benchmark::DoNotOptimize(result.Hashes.SHA256);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OnePassFileDigests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sumTool(benchmark::State& state) {
    for (auto _ : state) {
        auto result = tarvelon::testing::runProcess({"/usr/bin/sha256sum", benchFile()});
        if (result.exitStatus != 0) state.SkipWithError("sha256sum failed");
        benchmark::DoNotOptimize(result.standardOutput);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpenSSLSHA256OfFile(benchmark::State& state) {
    std::vector<char> buffer(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    for (auto _ : state) {
        const int fd = ::open(benchFile().c_str(), O_RDONLY);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        ::close(fd);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &size);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpenSSLSHA256OfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
