// The critical-error scan of four 5 MB service logs, beside the same lines parsed by nlohmann
// alone (split at line feeds, each line parsed and its four keys read).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "platform/foundation/file_system.h"
#include "platform/gostd/time_format.h"
#include "testing/temp_root.h"
#include "updater/mayday.h"
#include "vlib/log/log.h"

namespace tarvelon::updater {
namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;

constexpr std::size_t kLogBytes = 5 * 1024 * 1024;
constexpr std::int64_t kSince = 1'800'000'000;

// Four logs of the logger's lines: mostly info and debug, one in eight an error with a category.
struct Logs {
    Logs() {
        const char* levels[] = {"info", "debug", "warn", "info", "error", "info", "debug", "trace"};
        const char* categories[] = {"ping", "survey", "network error", "task"};
        for (int file = 0; file < 4; ++file) {
            std::string text;
            for (int i = 0; text.size() < kLogBytes; ++i) {
                const std::string level = levels[i % 8];
                text += R"({"level":")" + level + "\"";
                if (level == "error") text += R"(,"category":")" + std::string(categories[(i / 8) % 4]) + "\"";
                text +=
                    R"(,"component":"agent","time":")" +
                    gostd::formatRFC3339(gostd::Time::fromUnix(kSince - 3600 + i).inUTC()) +
                    R"(","message":"unable to reach https://api.example.com/api/v1/ping: context deadline exceeded )" +
                    std::to_string(i % 50) + "\"}\n";
            }
            paths.push_back(root.writeFile("/logs/log" + std::to_string(file) + ".log", text));
        }
    }
    tarvelon::testing::TempRoot root;
    std::vector<std::string> paths;
};

const Logs& logs() {
    static const Logs* instance = new Logs;
    return *instance;
}

void BM_MaydayScan(benchmark::State& state) {
    vlib::log::SetLevel(static_cast<int>(vlib::log::Level::info));
    const auto& files = logs();
    const auto since = gostd::Time::fromUnix(kSince);
    for (auto _ : state) {
        auto found = mayday::Scan(files.paths, since);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * kLogBytes);
}
BENCHMARK(BM_MaydayScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NlohmannLines(benchmark::State& state) {
    const auto& files = logs();
    for (auto _ : state) {
        std::size_t errors = 0;
        for (const auto& path : files.paths) {
            const std::string text = fnd::readFile(path);
            std::size_t start = 0;
            while (start < text.size()) {
                const auto end = text.find('\n', start);
                const auto line =
                    nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                          text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
                if (line.is_object() && line.value("level", "") == "error" && !line.value("category", "").empty() &&
                    !line.value("time", "").empty() && !line.value("message", "").empty()) {
                    ++errors;
                }
                start = end + 1;
            }
        }
        benchmark::DoNotOptimize(errors);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * kLogBytes);
}
BENCHMARK(BM_NlohmannLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvelon::updater

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv, {{"BM_MaydayScan", "BM_NlohmannLines"}});
}
