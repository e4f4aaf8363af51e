// The update helper's two passes over a whole bundle archive, each beside its bare baseline in the
// same run: `copyAndCheck` of a 100 MiB cache file (copy and SHA-256 in one pass) beside a plain
// copy and beside OpenSSL's SHA-256 alone; and the `ditto` extraction of a 100 MiB bundle beside a
// bare libzip loop that writes every entry without any of the checks.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "platform/tools/zip_extract.h"
#include "testing/temp_root.h"
#include "testing/zip_writer.h"
#include "updater/mac_update.h"
#include "vlib/vlib/hashes.h"

namespace {

constexpr std::size_t kSize = std::size_t{100} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

tarvelon::testing::TempRoot& benchRoot() {
    static auto* root = new tarvelon::testing::TempRoot();
    return *root;
}

std::string chunkOf(std::size_t index) {
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 31 + index * 7) ^ (i >> 9));
    return chunk;
}

const std::string& cacheFile() {
    static const std::string path = [] {
        const std::string file = benchRoot().writeFile("/cache.zip", "");
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        for (std::size_t i = 0; i < kSize / kChunk; ++i) {
            const std::string chunk = chunkOf(i);
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        }
        ::close(fd);
        return file;
    }();
    return path;
}

std::string digestOf(const std::string& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(kChunk);
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return tarvelon::vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void BM_CopyAndCheck(benchmark::State& state) {
    const std::string run = benchRoot().makeDirectory("/run");
    tarvelon::vlib::http::Client client;
    tarvelon::updater::cachingFetcher fetcher(cacheFile(), client);
    if (!fetcher.prepareArtifact(run, digestOf(cacheFile()))) std::abort();
    for (auto _ : state) {
        auto matched = fetcher.copyAndCheck();
        if (!matched || !*matched) state.SkipWithError("no match");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CopyAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
    cacheFile();
    const std::string target = benchRoot()("/plain-copy.zip");
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        const int in = ::open(cacheFile().c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
            if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) std::abort();
        }
        ::close(in);
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSLSha256(benchmark::State& state) {
    cacheFile();
    for (auto _ : state) benchmark::DoNotOptimize(digestOf(cacheFile()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OpenSSLSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bundle of 100 files of 1 MiB each (stored: the archive's inflating is libzip's in both runs).
const std::string& bundleArchive() {
    static const std::string path = [] {
        tarvelon::testing::ZipWriter writer;
        writer.addDirectory("Tarvelon.app/Contents/MacOS");
        for (std::size_t i = 0; i < kSize / kChunk; ++i) {
            writer.addEntry("Tarvelon.app/Contents/Resources/part" + std::to_string(i), chunkOf(i), ZIP_OPSYS_UNIX,
                            (0100644u) << 16, tarvelon::testing::ZipWriter::Compression::store);
        }
        return benchRoot().writeFile("/bundle.zip", writer.finish());
    }();
    return path;
}

void BM_DittoExtraction(benchmark::State& state) {
    bundleArchive();  // made once, outside the timing
    const std::string folder = benchRoot()("/extracted");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        if (tarvelon::platform::tools::extractZip(bundleArchive(), folder)) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DittoExtraction)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLibzipExtraction(benchmark::State& state) {
    bundleArchive();
    const std::string folder = benchRoot()("/bare");
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder + "/Tarvelon.app/Contents/Resources");
        std::filesystem::create_directories(folder + "/Tarvelon.app/Contents/MacOS");
        state.ResumeTiming();
        int error = 0;
        zip_t* archive = zip_open(bundleArchive().c_str(), ZIP_RDONLY, &error);
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
            if (name.back() == '/') continue;
            zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            const int out = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            for (zip_int64_t got; (got = zip_fread(entry, buffer.data(), buffer.size())) > 0;) {
                if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) std::abort();
            }
            ::close(out);
            zip_fclose(entry);
        }
        zip_discard(archive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareLibzipExtraction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv,
                                          {{"BM_CopyAndCheck/real_time", "BM_PlainCopy/real_time"},
                                           {"BM_CopyAndCheck/real_time", "BM_OpenSSLSha256/real_time"},
                                           {"BM_DittoExtraction/real_time", "BM_BareLibzipExtraction/real_time"}});
}
