// The SIEM feed's hot path: log entries read from a log store, encoded as JSON lines, cut into
// chunks and written as zstd payload files through the payload store. Beside it the bare work:
// the same records encoded with the JSON writer alone into 1 MiB chunks, each compressed with
// ZSTD_compress. Both report records per second; the ratio is printed at the end.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/siem/siem_log_gatherer.h"
#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/json_stream.h"
#include "platform/oslog/log_store.h"
#include "platform/oslog/logger.h"
#include "testing/temp_root.h"

namespace {

namespace oslog = tarvelon::platform::oslog;
namespace fnd = tarvelon::platform::foundation;
using tarvelon::app::SIEMLogEvent;
using tarvelon::app::SIEMLogGatherer;

constexpr int kRecords = 20000;
constexpr std::int64_t kStart = 1741076102LL * 1000000000LL;
constexpr std::size_t kChunk = 1048576;

// Entries of the monitored subsystems, varied like a busy machine's authorisation and network log.
const std::vector<oslog::LogStoreEntry>& records() {
    static const std::vector<oslog::LogStoreEntry> entries = [] {
        std::vector<oslog::LogStoreEntry> out;
        const auto& subsystems = SIEMLogGatherer::defaultSubsystems();
        for (int i = 0; i < kRecords; ++i) {
            oslog::LogStoreEntry e;
            e.dateNanoseconds = kStart + static_cast<std::int64_t>(i) * 1000003;
            e.level = 3 + i % 3;
            e.subsystem = subsystems[static_cast<std::size_t>(i) % subsystems.size()];
            e.category = i % 2 ? "access" : "connection";
            e.process = "proc" + std::to_string(i % 37);
            e.processIdentifier = 300 + i % 900;
            e.threadIdentifier = 70000 + static_cast<std::uint64_t>(i % 17);
            e.sender = "libsystem_" + std::to_string(i % 7) + ".dylib";
            e.activityIdentifier = static_cast<std::uint64_t>(i) * 31;
            e.composedMessage = "AUTHREQ_RESULT: msgID=" + std::to_string(i) +
                                ".1, authValue=" + std::to_string(i % 3) + ", authReason=4, client=/Applications/App" +
                                std::to_string(i % 53) + ".app/Contents/MacOS/App, service=kTCCService";
            out.push_back(std::move(e));
        }
        return out;
    }();
    return entries;
}

const oslog::MemoryLogStore& store() {
    static const oslog::MemoryLogStore memory = [] {
        oslog::MemoryLogStore m;
        for (const auto& e : records()) m.append(e);
        return m;
    }();
    return memory;
}

void BM_GathererToPayloadFiles(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    auto payloads = std::make_shared<tarvelon::common::EventPayloadFileCoordinator>(
        tarvelon::common::EventPayloadFileCoordinator::LogType::siem,
        tarvelon::common::agentDirectory().appendingPathComponent("siem_events", true));
    SIEMLogGatherer::Collaborators collaborators;
    collaborators.openLogStore = [] { return store().open(); };
    collaborators.clock = [] { return fnd::Date::fromUnixTime(1741076102.0); };
    SIEMLogGatherer gatherer(payloads, collaborators);
    tarvelon::common::EDRConfig::Settings settings;
    settings.siemPollingInterval = 3600;
    for (auto _ : state) {
        gatherer.resetAfterFlush();
        gatherer.gatherLogs(settings);
        gatherer.flush();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_GathererToPayloadFiles)->Unit(benchmark::kMillisecond);

void BM_BareWriterAndZstd(benchmark::State& state) {
    std::string chunk;
    std::string compressed(ZSTD_compressBound(kChunk), '\0');
    const auto compress = [&] {
        benchmark::DoNotOptimize(
            ZSTD_compress(compressed.data(), compressed.size(), chunk.data(), chunk.size(), ZSTD_defaultCLevel()));
        chunk.clear();
    };
    for (auto _ : state) {
        for (const auto& e : records()) {
            std::string record;
            fnd::JSONStreamWriter writer(record);
            writer.beginObject();
            writer.member("message", e.composedMessage);
            writer.member("date", SIEMLogEvent::dateText(e.dateNanoseconds));
            writer.member("level", SIEMLogEvent::levelText(e.level));
            writer.key("activityIdentifier");
            writer.unsignedInteger(e.activityIdentifier);
            writer.member("process", e.process);
            writer.memberInteger("processIdentifier", e.processIdentifier);
            writer.member("sender", e.sender);
            writer.key("threadIdentifier");
            writer.unsignedInteger(e.threadIdentifier);
            writer.member("category", e.category);
            writer.member("subsystem", e.subsystem);
            writer.endObject();
            if (chunk.size() + record.size() + 1 > kChunk) compress();
            chunk += record;
            chunk += '\n';
        }
        if (!chunk.empty()) compress();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BareWriterAndZstd)->Unit(benchmark::kMillisecond);

// Prints the gatherer's time per record over the bare path's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (single || mean) {
                seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
                cpuSeconds_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto bare = seconds_.find("BM_BareWriterAndZstd");
        const auto gatherer = seconds_.find("BM_GathererToPayloadFiles");
        if (bare == seconds_.end() || gatherer == seconds_.end() || bare->second <= 0) return;
        // The wall time includes making each payload file and the catalog durable (fsync).
        std::printf("BM_GathererToPayloadFiles / bare writer and ZSTD_compress per record: %.2f (CPU time: %.2f)\n",
                    gatherer->second / bare->second,
                    cpuSeconds_[gatherer->first] / std::max(cpuSeconds_[bare->first], 1e-12));
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, double> cpuSeconds_;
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
