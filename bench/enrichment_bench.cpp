// Enrichment of process records: hashing throughput of a 256 MB executable beside the system's
// sha256sum on the same file in the same run (which computes one digest, the hasher two), and
// Mach-O parses per second of a universal image.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/foundation/url.h"
#include "sysext/enrichment/file_hasher.h"
#include "sysext/enrichment/macho_parser.h"
#include "testing/child_process.h"
#include "testing/macho_writer.h"
#include "testing/temp_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
using tarvelon::sysext::FileHasher;
using tarvelon::sysext::MachOParser;

constexpr std::int64_t kLargeFileSize = 256ll * 1024 * 1024;

tarvelon::testing::TempRoot& root() {
    static auto* const instance = new tarvelon::testing::TempRoot();
    return *instance;
}

const std::string& largeFile() {
    static const std::string path = [] {
        std::string chunk(1 << 20, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + (i >> 9));
        std::string bytes;
        bytes.reserve(kLargeFileSize);
        for (std::int64_t i = 0; i < kLargeFileSize / static_cast<std::int64_t>(chunk.size()); ++i) bytes += chunk;
        return root().writeFile("/large.bin", bytes);
    }();
    return path;
}

void BM_FileHasher256MB(benchmark::State& state) {
    const auto url = fnd::URL::fileURL(largeFile());
    for (auto _ : state) {
        FileHasher hasher;  // a fresh cache: every round reads the file
        hasher.startHashing(url);
        auto digests = hasher.digests(url);
        if (!digests) state.SkipWithError("no digests");
        benchmark::DoNotOptimize(digests);
    }
    state.SetBytesProcessed(state.iterations() * kLargeFileSize);
}
BENCHMARK(BM_FileHasher256MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum256MB(benchmark::State& state) {
    const auto path = largeFile();
    for (auto _ : state) {
        const auto result = tarvelon::testing::runProcess({"/usr/bin/sha256sum", path});
        if (result.exitStatus != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kLargeFileSize);
}
BENCHMARK(BM_Sha256sum256MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MachOParseUniversal(benchmark::State& state) {
    using tarvelon::testing::MachOWriter;
    static const std::string path = [] {
        auto slice = [](std::uint32_t cpuType) {
            MachOWriter writer;
            writer.header(cpuType, 0, 2, 0x00200085);
            for (int i = 0; i < 40; ++i) writer.command(0x19, std::string(64, '\0'));  // segments
            writer.dylib(0xC, "/usr/lib/libSystem.B.dylib").dylib(0xC, "/usr/lib/libc++.1.dylib");
            writer.rpath("@executable_path/../Frameworks").buildVersion(0x000B0000);
            return writer.bytes();
        };
        return root().writeFile("/universal", tarvelon::testing::fatImage({{0x01000007, 3, slice(0x01000007)},
                                                                           {0x0100000C, 0, slice(0x0100000C)}}));
    }();
    for (auto _ : state) {
        auto info = MachOParser::parseFile(path);
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MachOParseUniversal);

}  // namespace

BENCHMARK_MAIN();
