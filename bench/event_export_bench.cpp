// Events exported per second through the whole export (batch JSON, zstd, payload file and catalog)
// beside zstd alone on the same batch bytes in the same run: the ratio of the two rates is the cost
// of everything the export adds to compression.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/payloads/event_payload_file_coordinator.h"
#include "common/zstd/zstd.h"
#include "platform/foundation/url.h"
#include "sysext/export/event_exporter.h"
#include "sysext/process/process_record.h"
#include "testing/temp_root.h"

namespace {

namespace es = tarvelon::platform::endpoint_security;
namespace fnd = tarvelon::platform::foundation;
using tarvelon::sysext::EventWrapper;
using tarvelon::sysext::EventWrapperRef;
using tarvelon::sysext::ProcessRecord;

constexpr int kEvents = 1000;

std::shared_ptr<ProcessRecord> typicalRecord(pid_t pid, std::shared_ptr<ProcessRecord> parent) {
    es::es_event_exec_t exec;
    exec.target.audit_token.pid = pid;
    exec.target.audit_token.pidVersion = 1;
    exec.target.signing_id = es::es_string_token_t::text("com.apple.xcrun");
    exec.target.team_id = es::es_string_token_t::text("ABCDE12345");
    exec.target.executable.path = es::es_string_token_t::text("/usr/bin/xcrun");
    exec.target.start_time = {1700000000, 1000};
    for (const char* arg : {"/usr/bin/xcrun", "clang", "-c", "-O2", "-o", "/tmp/build/obj/main.o",
                            "/Users/someone/Projects/app/Sources/main.c"}) {
        exec.args.push_back(es::es_string_token_t::text(arg));
    }
    exec.cwd.path = es::es_string_token_t::text("/Users/someone/Projects/app");
    auto record = std::make_shared<ProcessRecord>(exec.target, exec);
    record->setParent(std::move(parent));
    return record;
}

std::vector<EventWrapperRef> typicalEvents() {
    std::shared_ptr<ProcessRecord> parent;
    for (int i = 0; i < 3; ++i) parent = typicalRecord(100 + i, parent);
    std::vector<EventWrapperRef> events;
    for (int i = 0; i < kEvents; ++i) events.push_back(std::make_shared<EventWrapper>(typicalRecord(1000 + i, parent)));
    return events;
}

void BM_ExportEvents(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    tarvelon::common::EventPayloadFileCoordinator::Config storeConfig;
    storeConfig.maxPayloadsToStore = 20;
    auto store = std::make_shared<tarvelon::common::EventPayloadFileCoordinator>(
        tarvelon::common::EventPayloadFileCoordinator::LogType::edr, fnd::URL::fileURL(root("/events"), true),
        storeConfig);
    tarvelon::sysext::EventExporter::Options options;
    options.bundleShortVersion = [] { return std::optional<std::string>("1.0.0"); };
    tarvelon::sysext::EventExporter exporter(store, options);
    const auto events = typicalEvents();
    tarvelon::common::EDRConfig config;
    for (auto _ : state) exporter.exportEvents(events, config, tarvelon::sysext::EventStats{});
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_RawZstdOfTheSameBatch(benchmark::State& state) {
    tarvelon::sysext::EventExporter::Options options;
    options.bundleShortVersion = [] { return std::optional<std::string>("1.0.0"); };
    tarvelon::sysext::EventExporter exporter(nullptr, options);
    const auto events = typicalEvents();
    const auto chunk = exporter.makeChunk(events, tarvelon::common::EDRConfig{}, tarvelon::sysext::EventStats{});
    std::string bytes;
    tarvelon::sysext::EventJSONWriter writer(bytes, tarvelon::sysext::DateEncodingStrategy::iso8601);
    chunk.writeJSON(writer);
    std::size_t compressed = 0;
    for (auto _ : state) {
        const auto frame = tarvelon::common::ZStd::compress(bytes);
        compressed = frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["batch_bytes"] = static_cast<double>(bytes.size());
    state.counters["compressed_bytes"] = static_cast<double>(compressed);
}

BENCHMARK(BM_ExportEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZstdOfTheSameBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
