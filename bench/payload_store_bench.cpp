// The payload store's hot path: one 1 MB JSON batch of events compressed into a payload file and
// catalogued, beside the library's own one-call compression of the same bytes. The store's cost
// above raw compression is the file write, the MD5 signature, the catalog rewrite and, once the
// count limit is reached, the deletion of the oldest payload. Beside them the physical limit:
// compression, a new file written, synced and renamed into place. The ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <map>
#include <string>

#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "common/zstd/zstd.h"
#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "testing/temp_root.h"

namespace {

using tarvelon::common::EventPayloadFileCoordinator;

// About 1 MB of exec events in the export's JSON form, varied enough to compress like real data.
std::string makeBatch() {
    std::string json = "[";
    for (int i = 0; json.size() < 1'000'000; ++i) {
        if (i > 0) json += ',';
        json += R"({"event_type":"exec","timestamp":)" + std::to_string(1741076102 + i / 50) + R"(,"process":{"pid":)" +
                std::to_string(1000 + i * 37 % 30000) + R"(,"ppid":)" + std::to_string(1 + i * 13 % 900) +
                R"(,"path":"\/usr\/local\/bin\/tool)" + std::to_string(i % 97) + R"(","args":["tool)" +
                std::to_string(i % 97) + R"(","--id",")" + std::to_string(i * 7919) +
                R"("],"signing_id":"com.example.tool)" + std::to_string(i % 11) + R"(","sha256":")" +
                std::to_string(i * 2654435761u) + R"(0123456789abcdef"}})";
    }
    return json + "]";
}

const std::string& batch() {
    static const std::string bytes = makeBatch();
    return bytes;
}

void BM_StorePayload(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    EventPayloadFileCoordinator store(EventPayloadFileCoordinator::LogType::edr,
                                      tarvelon::common::agentDirectory().appendingPathComponent("events", true));
    for (auto _ : state) store.storePayload(batch(), 2000);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch().size()));
}
BENCHMARK(BM_StorePayload)->Unit(benchmark::kMillisecond);

void BM_RawZstdCompress(benchmark::State& state) {
    std::string out(ZSTD_compressBound(batch().size()), '\0');
    for (auto _ : state) {
        const std::size_t n =
            ZSTD_compress(out.data(), out.size(), batch().data(), batch().size(), ZSTD_defaultCLevel());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch().size()));
    state.counters["compressed_bytes"] = static_cast<double>(
        ZSTD_compress(out.data(), out.size(), batch().data(), batch().size(), ZSTD_defaultCLevel()));
}
BENCHMARK(BM_RawZstdCompress)->Unit(benchmark::kMillisecond);

// The physical limit of storing a batch: compress, write a new file, make it durable and rename it
// into place (the previous file is removed outside the timing).
void BM_CompressWriteSyncRename(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    const std::string folder = root.makeDirectory("/events");
    std::string out(ZSTD_compressBound(batch().size()), '\0');
    int n = 0;
    for (auto _ : state) {
        const std::size_t size =
            ZSTD_compress(out.data(), out.size(), batch().data(), batch().size(), ZSTD_defaultCLevel());
        const std::string temporary = folder + "/.payload.tmp";
        const std::string final = folder + "/payload_" + std::to_string(n++) + ".json.zst";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)tarvelon::platform::foundation::writeFully(fd, std::string_view(out.data(), size));
        ::fsync(fd);
        ::close(fd);
        ::rename(temporary.c_str(), final.c_str());
        state.PauseTiming();
        ::unlink(final.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch().size()));
}
BENCHMARK(BM_CompressWriteSyncRename)->Unit(benchmark::kMillisecond);

// The wrapper alone: raw compression plus a fresh output buffer per call.
void BM_ZStdWrapperCompress(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvelon::common::ZStd::compress(batch()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch().size()));
}
BENCHMARK(BM_ZStdWrapperCompress)->Unit(benchmark::kMillisecond);

// Prints each time per batch over raw compression's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // One run per benchmark, or the median when repetitions are asked for (it follows them).
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median) seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto raw = seconds_.find("BM_RawZstdCompress");
        if (raw == seconds_.end() || raw->second <= 0) return;
        for (const char* name : {"BM_StorePayload", "BM_ZStdWrapperCompress", "BM_CompressWriteSyncRename"}) {
            const auto found = seconds_.find(name);
            if (found == seconds_.end()) continue;
            std::printf("%s / raw ZSTD_compress per 1 MB batch: %.2f\n", name, found->second / raw->second);
        }
        const auto store = seconds_.find("BM_StorePayload");
        const auto durable = seconds_.find("BM_CompressWriteSyncRename");
        if (store != seconds_.end() && durable != seconds_.end() && durable->second > 0) {
            std::printf("BM_StorePayload / compress, write, fsync, rename: %.2f\n", store->second / durable->second);
        }
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
