#pragma once

// Ratios against baselines measured in the same run: absolute times vary from machine to machine,
// so a goal is stated as "within N times the baseline". A benchmark program replaces
// BENCHMARK_MAIN() with
//     int main(int argc, char** argv) { return tarvelon::bench::runWithRatios(argc, argv, {{"BM_A", "BM_Base"}}); }
// which runs the benchmarks as usual and then prints "ratio <name> / <baseline> = <x>" per pair,
// from real time per iteration (for threaded runs: per item over all threads), the median of the
// repetitions when --benchmark_repetitions asks for several.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvelon::bench {

struct Ratio {
    std::string name;
    std::string baseline;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Iteration) {
                seconds_[run.benchmark_name()] = seconds;
            } else if (run.aggregate_name == "median") {
                // With --benchmark_repetitions the median stands for the run: it follows the
                // repetitions and replaces the last one's time.
                seconds_[run.run_name.str()] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration of a run, by its full name ("BM_X/100/threads:4"); 0 when it did not run.
    double seconds(const std::string& name) const {
        const auto found = seconds_.find(name);
        return found == seconds_.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> seconds_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const auto& ratio : ratios) {
        const double value = reporter.seconds(ratio.name);
        const double base = reporter.seconds(ratio.baseline);
        if (value == 0 || base == 0) continue;  // filtered out of this run
        std::printf("ratio %s / %s = %.2f\n", ratio.name.c_str(), ratio.baseline.c_str(), value / base);
    }
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

}  // namespace tarvelon::bench
