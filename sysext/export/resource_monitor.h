#pragma once

// Samples the extension's own processor time and memory and the host's processor load every few
// seconds, keeping a history of both loads from which the export's statistics block takes 1-, 5-
// and 15-minute averages. The samples come from a `ResourceSampler` (the system's reads /proc;
// tests script one).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/reporting/bugsnag.h"
#include "platform/foundation/date.h"
#include "platform/foundation/typed_error.h"
#include "platform/oslog/logger.h"

namespace tarvelon::sysext {

enum class ResourceMonitorError { taskInfoSizeIncorrect, hostProcessorInfoCallFailure };
using ResourceMonitorFailure = platform::foundation::UndescribedError<ResourceMonitorError>;

class ResourceSampler {
public:
    // One process's task record; times in timebase units.
    struct TaskInfo {
        std::uint64_t virtualSize = 0;
        std::uint64_t residentSize = 0;
        std::uint64_t userTime = 0;
        std::uint64_t systemTime = 0;
    };
    // Time units of the task record: numer / denom nanoseconds.
    struct Timebase {
        std::uint32_t numer = 1;
        std::uint32_t denom = 1;
    };
    // One processor's tick counters, in the order user, system, idle, nice.
    using ProcessorTicks = std::array<std::uint32_t, 4>;

    virtual ~ResourceSampler() = default;
    // None when the record cannot be read whole.
    virtual std::optional<TaskInfo> taskInfo(pid_t pid) = 0;
    virtual Timebase timebase() = 0;
    // Counters per processor in processor order; none when the host's counters cannot be read.
    virtual std::optional<std::vector<ProcessorTicks>> processorTicks() = 0;
};

// /proc/<pid>/stat (times in nanoseconds, timebase 1/1) and the per-processor lines of /proc/stat
// (user; system with interrupt time; idle with I/O wait; nice), cut to 32 bits as the platform's
// counters are: they wrap, and increments are taken modulo 2^32.
std::shared_ptr<ResourceSampler> systemResourceSampler();

class ResourceMonitor {
public:
    // Sends an error report: class, message, source file, function, line and sample rate.
    using ErrorReporter = std::function<void(common::ErrorClass, std::string, std::string, std::string, std::int64_t,
                                             std::optional<float>)>;
    // Waits the time between passes; false when the stop token ended the wait.
    using Pause = std::function<bool(std::stop_token, std::chrono::seconds)>;

    struct Options {
        std::shared_ptr<ResourceSampler> sampler;  // default: the system's
        platform::foundation::Clock clock;         // default: the system clock
        ErrorReporter reportError;                 // default: the process-wide reporter
        Pause pause;                               // default: a wait that the stop token breaks
        pid_t pid = 0;                             // default: this process
    };

    enum class History { process, system };

    static constexpr std::int64_t maxLoadAverageMinutes = 15;
    static constexpr double lastTotalConsumedSentinel = -1.0;
    static constexpr double nsToSeconds = 1e9;

    ResourceMonitor();
    explicit ResourceMonitor(Options options);
    // Stops and joins a loop started by startSampling().
    ~ResourceMonitor();
    ResourceMonitor(const ResourceMonitor&) = delete;
    ResourceMonitor& operator=(const ResourceMonitor&) = delete;

    bool isRunning() const { return isRunning_.load(); }
    // Starts the sampling loop on a thread of the monitor's own (5 s between passes) unless it runs.
    void startSampling();
    // The sampling loop: a process sample, a host sample, then a pause of `seconds`, until the
    // stop token is set. A failing pass is reported and logged, and the pause is still taken, so a
    // lasting failure costs one pass per interval.
    void start(std::int64_t seconds, std::stop_token stop);

    // One process sample; throws ResourceMonitorFailure (taskInfoSizeIncorrect), changing nothing.
    void updateProcessData();
    // One host sample; throws ResourceMonitorFailure (hostProcessorInfoCallFailure), changing nothing.
    void updateSystemLoadData();
    std::vector<ResourceSampler::ProcessorTicks> readProcessorTicks();

    // The mean of the last `minutes` of a history, none when it does not cover them (or minutes is
    // beyond 15). Sheds the history to `shedSize` entries.
    std::optional<double> loadAverage(std::int64_t minutes, History history);

    std::int64_t tickRate() const { return tickRate_.load(); }
    std::int64_t shedSize() const { return 60 / tickRate() * maxLoadAverageMinutes + 1; }

    // Last sample's values.
    std::uint64_t virtualMemory() const;
    std::uint64_t residentMemory() const;
    double totalUserTime() const;
    double totalKernelTime() const;
    std::vector<double> processCPUUsage() const;
    std::vector<double> systemCPUUsage() const;

private:
    void reportAndLog(const std::exception& failure, const char* function, std::int64_t line,
                      std::optional<float> sampleRate);

    std::shared_ptr<ResourceSampler> sampler_;
    platform::foundation::Clock clock_;
    ErrorReporter reportError_;
    Pause pause_;
    const pid_t pid_;
    platform::oslog::Logger logger_;
    std::atomic<bool> isRunning_{false};
    std::atomic<std::int64_t> tickRate_{5};

    // Guards every field below: the loop writes them while the statistics read and shed them.
    mutable std::mutex mutex_;
    std::uint64_t virtualMemory_ = 0;
    std::uint64_t residentMemory_ = 0;
    double totalUserTime_ = 0;
    double totalKernelTime_ = 0;
    std::int64_t timestamp_ = 0;
    std::int64_t lastTimestamp_ = 0;
    std::vector<ResourceSampler::ProcessorTicks> systemLast_;
    double lastTotalConsumed_ = lastTotalConsumedSentinel;
    std::vector<double> processCPUUsage_;
    std::vector<double> systemCPUUsage_;

    // Last member: destroyed first, so the loop ends before the fields it uses.
    std::jthread loop_;
};

}  // namespace tarvelon::sysext
