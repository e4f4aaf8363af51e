// Logging costs on the agent side: lines per second at info level with 0, 1 and 5 registered
// secrets, to a null sink and to the rotating log file, and the cost of a call below the level.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "vlib/log/log.h"
#include "vlib/log/rotating_file.h"

namespace {

namespace log = tarvelon::vlib::log;

class NullWriter : public log::Writer {
public:
    tarvelon::platform::gostd::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

std::vector<std::string> secrets(std::int64_t count) {
    std::vector<std::string> list;
    for (std::int64_t i = 0; i < count; ++i) list.push_back("a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d" + std::to_string(i));
    return list;
}

void logLines(benchmark::State& state) {
    const std::string url = "https://portal.example.com/api/v1";
    std::int64_t n = 0;
    for (auto _ : state) {
        log::Logger()
            .Info()
            .Str("category", "ping")
            .Str("component", "agent")
            .Int("attempt", ++n)
            .Msgf("ping to %s answered %d", url, 200);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InfoToNullSink(benchmark::State& state) {
    log::SetLevel(0);
    log::SetOutput(std::make_shared<NullWriter>());
    log::GlobalRedactWriter().SetSecrets(secrets(state.range(0)));
    logLines(state);
    log::SetOutput(log::StandardError());
}
BENCHMARK(BM_InfoToNullSink)->Arg(0)->Arg(1)->Arg(5);

void BM_InfoToRotatingFile(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    log::SetLevel(0);
    log::SetOutput(std::make_shared<log::RotatingFileWriter>(root.makeDirectory("/logs") + "/TarvelonAgent.log"));
    log::GlobalRedactWriter().SetSecrets(secrets(state.range(0)));
    logLines(state);
    log::SetOutput(log::StandardError());  // closes the file and waits for compression
}
BENCHMARK(BM_InfoToRotatingFile)->Arg(0)->Arg(1)->Arg(5);

void BM_InfoWithSecretInLine(benchmark::State& state) {
    log::SetLevel(0);
    log::SetOutput(std::make_shared<NullWriter>());
    const auto list = secrets(5);
    log::GlobalRedactWriter().SetSecrets(list);
    for (auto _ : state) log::Infof("verified key %s", list[2]);
    state.SetItemsProcessed(state.iterations());
    log::SetOutput(log::StandardError());
}
BENCHMARK(BM_InfoWithSecretInLine);

void BM_DisabledDebugfOnly(benchmark::State& state) {
    log::SetLevel(0);
    const std::string path = "/Library/Application Support/Tarvelon/TarvelonAgent/x";
    std::int64_t n = 0;
    for (auto _ : state) log::Debugf("read %d bytes from %s", ++n, path);
}
BENCHMARK(BM_DisabledDebugfOnly);

void BM_AtomicLoadBaseline(benchmark::State& state) {
    std::atomic<int> level{0};
    for (auto _ : state) benchmark::DoNotOptimize(level.load(std::memory_order_relaxed) <= -1);
}
BENCHMARK(BM_AtomicLoadBaseline);

}  // namespace

BENCHMARK_MAIN();
