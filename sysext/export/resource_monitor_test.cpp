#include "sysext/export/resource_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "sysext/export/event_stats.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
using fnd::Value;
using History = ResourceMonitor::History;

// Answers with scripted samples, one per call; an absent entry is a failed call.
class ScriptedSampler : public ResourceSampler {
public:
    std::deque<std::optional<TaskInfo>> tasks;
    std::deque<std::optional<std::vector<ProcessorTicks>>> ticks;
    Timebase base{1, 1};
    int taskCalls = 0;

    std::optional<TaskInfo> taskInfo(pid_t) override {
        ++taskCalls;
        if (tasks.empty()) return std::nullopt;
        auto next = tasks.front();
        tasks.pop_front();
        return next;
    }
    Timebase timebase() override { return base; }
    std::optional<std::vector<ProcessorTicks>> processorTicks() override {
        if (ticks.empty()) return std::nullopt;
        auto next = ticks.front();
        ticks.pop_front();
        return next;
    }
};

struct Report {
    common::ErrorClass errorClass;
    std::string message;
    std::string file;
    std::string method;
    std::int64_t line;
    std::optional<float> sampleRate;
};

class ResourceMonitorTest : public ::testing::Test {
protected:
    ResourceMonitorTest() {
        ResourceMonitor::Options options;
        options.sampler = sampler;
        options.clock = [this] { return fnd::Date::fromUnixTime(now); };
        options.reportError = [this](common::ErrorClass c, std::string m, std::string f, std::string fn, std::int64_t l,
                                     std::optional<float> rate) {
            reports.push_back(Report{c, std::move(m), std::move(f), std::move(fn), l, rate});
        };
        monitor = std::make_shared<ResourceMonitor>(options);
    }

    static ResourceSampler::TaskInfo task(std::uint64_t userNanoseconds, std::uint64_t systemNanoseconds) {
        return ResourceSampler::TaskInfo{1000, 500, userNanoseconds, systemNanoseconds};
    }

    // Appends `count` process usage values of `percent` each through real samples 5 s apart.
    void fillProcessHistory(int count, double percent) {
        if (!sampled) {
            sampler->tasks.push_back(task(consumed, 0));
            monitor->updateProcessData();
            sampled = true;
        }
        for (int i = 0; i < count; ++i) {
            now += 5;
            consumed += static_cast<std::uint64_t>(percent / 100 * 5 * 1e9);
            sampler->tasks.push_back(task(consumed, 0));
            monitor->updateProcessData();
        }
    }

    testing::LogCapture logs;
    std::uint64_t consumed = 0;
    bool sampled = false;
    std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>();
    double now = 1700000000;
    std::vector<Report> reports;
    std::shared_ptr<ResourceMonitor> monitor;
};

TEST_F(ResourceMonitorTest, ProcessUsageIsPercentOfOneProcessorBetweenSamples) {
    sampler->base = {2, 1};  // task times in units of 2 ns
    sampler->tasks = {task(1'000'000'000, 500'000'000), task(2'000'000'000, 500'000'000),
                      task(3'000'000'000, 500'000'000), task(4'000'000'000, 500'000'000)};
    monitor->updateProcessData();
    EXPECT_TRUE(monitor->processCPUUsage().empty());  // the first sample has nothing to compare with
    EXPECT_DOUBLE_EQ(monitor->totalUserTime(), 2.0);
    EXPECT_DOUBLE_EQ(monitor->totalKernelTime(), 1.0);
    EXPECT_EQ(monitor->virtualMemory(), 1000u);
    EXPECT_EQ(monitor->residentMemory(), 500u);

    now += 5;
    monitor->updateProcessData();  // 2 s more in 5 s: 40 %
    // Same second again: no value, and the earlier sample stays the base.
    monitor->updateProcessData();
    now += 5;
    monitor->updateProcessData();  // 4 s more in 5 s since the base: 80 %
    EXPECT_EQ(monitor->processCPUUsage(), (std::vector<double>{40.0, 80.0}));
}

TEST_F(ResourceMonitorTest, HostUsageSumsCommonProcessorsAndSkipsEmptyIntervals) {
    using T = ResourceSampler::ProcessorTicks;
    sampler->ticks = {
        std::vector<T>{{100, 100, 100, 100}, {0, 0, 0, 0}},
        // user 30 system 10 idle 50 nice 10 over both: 40 %
        std::vector<T>{{120, 105, 125, 105}, {10, 5, 25, 5}},
        // nothing moved: no value
        std::vector<T>{{120, 105, 125, 105}, {10, 5, 25, 5}},
        // counter wrapped past 2^32 - 1 on one processor; a processor went away
        std::vector<T>{{9, 105, 134, 105}},
    };
    monitor->updateSystemLoadData();
    EXPECT_TRUE(monitor->systemCPUUsage().empty());
    monitor->updateSystemLoadData();
    monitor->updateSystemLoadData();
    EXPECT_TRUE(reports.empty());
    monitor->updateSystemLoadData();
    // User advanced from 120 to 2^32 + 9 only if it wrapped; take 120 -> 9 as a wrap: 2^32 - 111 ticks.
    ASSERT_EQ(monitor->systemCPUUsage().size(), 2u);
    EXPECT_DOUBLE_EQ(monitor->systemCPUUsage()[0], 40.0);
    const double user = 4294967296.0 - 111;
    EXPECT_DOUBLE_EQ(monitor->systemCPUUsage()[1], user / ((user + 9) / 100));

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "systemLast.count of 2 != load.count of 1");
    EXPECT_EQ(reports[0].method, "updateSystemLoadData()");
    EXPECT_EQ(reports[0].sampleRate, std::nullopt);
    EXPECT_EQ(logs.messages("resource-monitor"),
              (std::vector<std::string>{"ResourceMonitor count mismatch: systemLast.count = 2, load.count = 1"}));
}

TEST_F(ResourceMonitorTest, LoadAveragesNeedTheirWindowAndShedTheHistory) {
    fillProcessHistory(12, 10);
    EXPECT_EQ(monitor->loadAverage(1, History::process), std::nullopt);
    fillProcessHistory(1, 50);  // 13 entries: the last 12 are eleven of 10 % and one of 50 %
    ASSERT_TRUE(monitor->loadAverage(1, History::process).has_value());
    EXPECT_NEAR(*monitor->loadAverage(1, History::process), (11 * 10.0 + 50) / 12, 1e-9);
    EXPECT_EQ(monitor->loadAverage(5, History::process), std::nullopt);
    EXPECT_EQ(monitor->loadAverage(16, History::process), std::nullopt);
    EXPECT_EQ(monitor->loadAverage(0, History::process), std::nullopt);

    fillProcessHistory(200, 20);
    EXPECT_EQ(monitor->processCPUUsage().size(), 213u);  // grows until averages are taken
    ASSERT_TRUE(monitor->loadAverage(15, History::process).has_value());
    EXPECT_NEAR(*monitor->loadAverage(15, History::process), 20.0, 1e-9);
    EXPECT_EQ(monitor->processCPUUsage().size(), 181u);
    EXPECT_EQ(monitor->loadAverage(1, History::system), std::nullopt);
}

TEST_F(ResourceMonitorTest, FailedSamplesChangeNothingAndTheLoopReportsThemAndStillPauses) {
    sampler->tasks = {task(1, 1)};
    monitor->updateProcessData();
    EXPECT_THROW(monitor->updateProcessData(), ResourceMonitorFailure);
    EXPECT_THROW(monitor->updateSystemLoadData(), ResourceMonitorFailure);
    EXPECT_EQ(monitor->virtualMemory(), 1000u);

    std::vector<std::chrono::seconds> pauses;
    ResourceMonitor::Options options;
    options.sampler = sampler;
    options.clock = [this] { return fnd::Date::fromUnixTime(now); };
    options.reportError = [this](common::ErrorClass c, std::string m, std::string f, std::string fn, std::int64_t l,
                                 std::optional<float> rate) {
        reports.push_back(Report{c, std::move(m), std::move(f), std::move(fn), l, rate});
    };
    options.pause = [&](std::stop_token, std::chrono::seconds interval) {
        pauses.push_back(interval);
        return pauses.size() < 3;
    };
    ResourceMonitor failing(options);
    sampler->taskCalls = 0;
    failing.start(5, std::stop_token{});

    EXPECT_EQ(sampler->taskCalls, 3);
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>(3, std::chrono::seconds(5))));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].errorClass, common::ErrorClass::resourceMonitor);
    EXPECT_EQ(reports[0].message, "Failed to update ResourceMonitor: taskInfoSizeIncorrect");
    EXPECT_EQ(reports[0].file, "com_tarvelon_sysext/ResourceMonitor");
    EXPECT_EQ(reports[0].method, "start(_:)");
    EXPECT_EQ(reports[0].line, 89);
    EXPECT_EQ(reports[0].sampleRate, 0.1f);
    EXPECT_EQ(logs.messages("resource-monitor"),
              std::vector<std::string>(3,
                                       "Error updating ResourceMonitor: The operation couldn’t be completed. "
                                       "(com_tarvelon_sysext.ResourceMonitorError error 0.)"));
}

TEST_F(ResourceMonitorTest, StartedSamplingRunsAPassAtOnceAndStopsWithTheMonitor) {
    auto system = std::make_shared<ResourceMonitor>();
    system->startSampling();
    EXPECT_TRUE(system->isRunning());
    for (int i = 0; i < 6000 && system->virtualMemory() == 0; ++i) usleep(10'000);
    EXPECT_GT(system->virtualMemory(), 0u);
    EXPECT_GT(system->residentMemory(), 0u);
    system.reset();  // joins the loop, which was waiting out its 5 s pause
}

TEST(SystemResourceSampler, ReadsThisProcessAndEveryProcessor) {
    const auto sampler = systemResourceSampler();
    const auto info = sampler->taskInfo(getpid());
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->virtualSize, info->residentSize);
    EXPECT_GT(info->residentSize, 0u);
    const auto ticks = sampler->processorTicks();
    ASSERT_TRUE(ticks.has_value());
    EXPECT_EQ(ticks->size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(sampler->taskInfo(-5), std::nullopt);
}

class EventMetricsTest : public ResourceMonitorTest {
protected:
    EventMetrics metrics{monitor, [this] { return fnd::Date::fromUnixTime(now); }};

    Value statsJSON(const EventStats& stats) {
        std::string out;
        fnd::JSONStreamWriter writer(out);
        stats.writeJSON(writer);
        return fnd::parseJSON(out);
    }
};

std::vector<std::string> keysOf(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.asObject()) keys.push_back(key);
    return keys;
}

TEST_F(EventMetricsTest, RightAfterStartTheBlockHasZeroTimingsAndNoAverages) {
    metrics.eventsProcessed = 7;
    const Value json = statsJSON(metrics.makeStats());
    EXPECT_EQ(fnd::writeJSON(json),
              R"({"Analysis":{"events":7,"events_filtered":0,"min_process_time":0,"max_process_time":0,)"
              R"("avg_process_time":0,"ppm":0},"Memory":{"total_mem":0,"mem_usage":0},)"
              R"("Os":{"macos_sysex_load":{},"macos_system_load":{}}})");
}

TEST_F(EventMetricsTest, TimingsOfTheLastFiveMinutesAndCountersAfterTheBlock) {
    fillProcessHistory(13, 10);
    // Two old entries and 60 inside the window.
    metrics.eventProcessingTimes.emplace_back(9.0, fnd::Date::fromUnixTime(now - 400));
    metrics.eventProcessingTimes.emplace_back(9.0, fnd::Date::fromUnixTime(now - 300.5));
    for (int i = 0; i < 60; ++i) {
        metrics.eventProcessingTimes.emplace_back(0.001 * (i + 1), fnd::Date::fromUnixTime(now - 300 + i));
    }
    metrics.eventsProcessed = 62;
    metrics.eventsFiltered = 4;

    auto stats = metrics.makeStats();
    EXPECT_DOUBLE_EQ(stats.analysis.eventsProcessedPerMinute, 12.0);
    EXPECT_DOUBLE_EQ(stats.analysis.minProcessingTime, 0.001);
    EXPECT_DOUBLE_EQ(stats.analysis.maxProcessingTime, 0.060);
    EXPECT_NEAR(stats.analysis.averageProcessingTime, 0.0305, 1e-12);
    EXPECT_EQ(stats.analysis.eventsFiltered, 4);
    EXPECT_EQ(stats.memory.totalMemory, 1000u);
    EXPECT_EQ(stats.memory.memoryUsage, 500u);
    EXPECT_TRUE(stats.os.sysexLoad.loadAverage1.has_value());
    EXPECT_FALSE(stats.os.sysexLoad.loadAverage5.has_value());
    EXPECT_EQ(metrics.eventProcessingTimes.size(), 60u);

    stats.analysis.logEventMetrics = common::SIEMMetrics{1, 2, 3, 4, 5, 6, 7};
    const Value json = statsJSON(stats);
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"Analysis", "Memory", "Os"}));
    EXPECT_EQ(keysOf(*json.find("Analysis")),
              (std::vector<std::string>{"events", "events_filtered", "min_process_time", "max_process_time",
                                        "avg_process_time", "ppm", "log_events"}));
    EXPECT_EQ(keysOf(*json.find("Analysis")->find("log_events")),
              (std::vector<std::string>{"events_processed", "events_bytes_processed", "events_bytes", "events_recorded",
                                        "events_dropped", "events_filtered", "events_files_deleted"}));
    EXPECT_EQ(keysOf(*json.find("Os")->find("macos_sysex_load")), (std::vector<std::string>{"load_average1"}));

    // The next block, with nothing processed in between: filtered back to 0, processed kept.
    now += 301;
    const auto next = metrics.makeStats();
    EXPECT_EQ(next.analysis.eventsFiltered, 0);
    EXPECT_EQ(next.analysis.eventsProcessed, 62u);
    EXPECT_EQ(next.analysis.eventsProcessedPerMinute, 0.0);
    EXPECT_TRUE(metrics.eventProcessingTimes.empty());
}

TEST_F(EventMetricsTest, ANumberThatIsNotFiniteFailsTheBlock) {
    EventStats stats;
    stats.os.systemLoad.loadAverage1 = std::numeric_limits<double>::infinity();
    std::string out;
    fnd::JSONStreamWriter writer(out);
    EXPECT_THROW(stats.writeJSON(writer), fnd::EncodingError);
}

}  // namespace
}  // namespace tarvelon::sysext
