#include "sysext/export/resource_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/foundation/file_system.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

namespace {

constexpr std::string_view kErrorTypeName = "com_tarvelon_sysext.ResourceMonitorError";
constexpr std::string_view kReportFile = "com_tarvelon_sysext/ResourceMonitor";

ResourceMonitorFailure failure(ResourceMonitorError error) {
    return ResourceMonitorFailure(
        error,
        error == ResourceMonitorError::taskInfoSizeIncorrect ? "taskInfoSizeIncorrect" : "hostProcessorInfoCallFailure",
        kErrorTypeName);
}

class SystemResourceSampler : public ResourceSampler {
public:
    std::optional<TaskInfo> taskInfo(pid_t pid) override {
        std::string text;
        try {
            text = fnd::readFile(pid == getpid() ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // The command name may hold blanks and parentheses: the fields follow its last ")".
        const auto close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(text.substr(close + 1));
        std::vector<std::string> values;
        for (std::string field; fields >> field;) values.push_back(field);
        // values[0] is field 3 (state): utime is field 14, stime 15, vsize 23, rss 24.
        if (values.size() < 22) return std::nullopt;
        const auto number = [&](std::size_t field) { return std::strtoull(values[field - 3].c_str(), nullptr, 10); };
        const double nanosecondsPerTick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
        const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        TaskInfo info;
        info.userTime = static_cast<std::uint64_t>(static_cast<double>(number(14)) * nanosecondsPerTick);
        info.systemTime = static_cast<std::uint64_t>(static_cast<double>(number(15)) * nanosecondsPerTick);
        info.virtualSize = number(23);
        info.residentSize = number(24) * pageSize;
        return info;
    }

    Timebase timebase() override { return Timebase{1, 1}; }

    std::optional<std::vector<ProcessorTicks>> processorTicks() override {
        std::string text;
        try {
            text = fnd::readFile("/proc/stat");
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::vector<ProcessorTicks> processors;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // "cpu" alone is the sum; "cpuN" one processor.
            if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] == ' ') continue;
            std::istringstream fields(line);
            std::string name;
            std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
            fields >> name >> user >> nice >> system >> idle;
            if (!fields) return std::nullopt;
            fields >> iowait >> irq >> softirq;
            processors.push_back(
                ProcessorTicks{static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(system + irq + softirq),
                               static_cast<std::uint32_t>(idle + iowait), static_cast<std::uint32_t>(nice)});
        }
        if (processors.empty()) return std::nullopt;
        return processors;
    }
};

bool waitUnlessStopped(std::stop_token stop, std::chrono::seconds interval) {
    std::mutex mutex;  // guards nothing but the wait itself
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::shared_ptr<ResourceSampler> systemResourceSampler() { return std::make_shared<SystemResourceSampler>(); }

ResourceMonitor::ResourceMonitor() : ResourceMonitor(Options{}) {}

ResourceMonitor::ResourceMonitor(Options options)
    : sampler_(options.sampler ? std::move(options.sampler) : systemResourceSampler()),
      clock_(options.clock ? std::move(options.clock) : fnd::systemClock()),
      reportError_(options.reportError
                       ? std::move(options.reportError)
                       : ErrorReporter([](common::ErrorClass errorClass, std::string message, std::string file,
                                          std::string method, std::int64_t line, std::optional<float> sampleRate) {
                             common::Bugsnag::shared().reportError(errorClass, std::move(message), std::move(file),
                                                                   std::move(method), line, sampleRate);
                         })),
      pause_(options.pause ? std::move(options.pause) : Pause(waitUnlessStopped)),
      pid_(options.pid != 0 ? options.pid : getpid()),
      logger_("resource-monitor") {}

ResourceMonitor::~ResourceMonitor() {
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
}

void ResourceMonitor::startSampling() {
    bool expected = false;
    if (!isRunning_.compare_exchange_strong(expected, true)) return;
    tickRate_ = 5;
    loop_ = std::jthread([this](std::stop_token stop) { start(5, stop); });
}

void ResourceMonitor::start(std::int64_t seconds, std::stop_token stop) {
    const auto interval = std::chrono::seconds(std::max<std::int64_t>(seconds, 1));
    while (!stop.stop_requested()) {
        try {
            updateProcessData();
            updateSystemLoadData();
        } catch (const std::exception& error) {
            reportAndLog(error, "start(_:)", 89, 0.1f);
        }
        if (!pause_(stop, interval)) break;
    }
}

void ResourceMonitor::reportAndLog(const std::exception& error, const char* function, std::int64_t line,
                                   std::optional<float> sampleRate) {
    reportError_(common::ErrorClass::resourceMonitor, std::string("Failed to update ResourceMonitor: ") + error.what(),
                 std::string(kReportFile), function, line, sampleRate);
    const auto* typed = dynamic_cast<const ResourceMonitorFailure*>(&error);
    logger_.error("Error updating ResourceMonitor: %{public}s",
                  typed ? typed->localizedDescription() : std::string(error.what()));
}

void ResourceMonitor::updateProcessData() {
    const auto info = sampler_->taskInfo(pid_);
    if (!info) throw failure(ResourceMonitorError::taskInfoSizeIncorrect);
    const auto base = sampler_->timebase();
    const double factor = base.denom == 0 ? 1.0 : static_cast<double>(base.numer) / static_cast<double>(base.denom);
    const auto now = static_cast<std::int64_t>(std::floor(clock_().timeIntervalSince1970()));

    std::lock_guard lock(mutex_);
    timestamp_ = now;
    totalUserTime_ = factor * static_cast<double>(info->userTime) / nsToSeconds;
    totalKernelTime_ = factor * static_cast<double>(info->systemTime) / nsToSeconds;
    virtualMemory_ = info->virtualSize;
    residentMemory_ = info->residentSize;
    const double consumed = totalUserTime_ + totalKernelTime_;
    if (lastTotalConsumed_ != lastTotalConsumedSentinel) {
        // Two samples in the same second measure no time: no value, and the earlier sample stays the
        // base of the next one, so no processor time is lost from the history.
        if (timestamp_ == lastTimestamp_) return;
        if (timestamp_ > lastTimestamp_) {
            processCPUUsage_.push_back((consumed - lastTotalConsumed_) * 100.0 /
                                       static_cast<double>(timestamp_ - lastTimestamp_));
        }
    }
    lastTimestamp_ = timestamp_;
    lastTotalConsumed_ = consumed;
}

std::vector<ResourceSampler::ProcessorTicks> ResourceMonitor::readProcessorTicks() {
    auto ticks = sampler_->processorTicks();
    if (!ticks) throw failure(ResourceMonitorError::hostProcessorInfoCallFailure);
    return std::move(*ticks);
}

void ResourceMonitor::updateSystemLoadData() {
    auto load = readProcessorTicks();

    std::unique_lock lock(mutex_);
    if (systemLast_.empty()) {
        systemLast_ = std::move(load);
        return;
    }
    const std::size_t oldCount = systemLast_.size();
    const std::size_t newCount = load.size();
    // Increments modulo 2^32: a counter that wrapped still gives its true increment.
    std::uint64_t user = 0, system = 0, idle = 0, nice = 0;
    for (std::size_t i = 0; i < std::min(oldCount, newCount); ++i) {
        user += static_cast<std::uint32_t>(load[i][0] - systemLast_[i][0]);
        system += static_cast<std::uint32_t>(load[i][1] - systemLast_[i][1]);
        idle += static_cast<std::uint32_t>(load[i][2] - systemLast_[i][2]);
        nice += static_cast<std::uint32_t>(load[i][3] - systemLast_[i][3]);
    }
    systemLast_ = std::move(load);
    const std::uint64_t total = user + system + idle + nice;
    // No tick elapsed: no value (it would be 0/0).
    if (total != 0) {
        const double hundredth = static_cast<double>(total) / 100.0;
        systemCPUUsage_.push_back(static_cast<double>(user) / hundredth + static_cast<double>(system) / hundredth);
    }
    lock.unlock();

    if (oldCount != newCount) {
        reportError_(
            common::ErrorClass::resourceMonitor,
            "systemLast.count of " + std::to_string(oldCount) + " != load.count of " + std::to_string(newCount),
            std::string(kReportFile), "updateSystemLoadData()", 165, std::nullopt);
        logger_.error("ResourceMonitor count mismatch: systemLast.count = %{public}ld, load.count = %{public}ld",
                      static_cast<long>(oldCount), static_cast<long>(newCount));
    }
}

std::optional<double> ResourceMonitor::loadAverage(std::int64_t minutes, History which) {
    std::lock_guard lock(mutex_);
    auto& history = which == History::process ? processCPUUsage_ : systemCPUUsage_;
    const std::int64_t rate = tickRate();
    const auto n = static_cast<std::int64_t>(history.size());
    std::optional<double> value;
    if (minutes <= maxLoadAverageMinutes && minutes > 0 && minutes * 60 < n * rate) {
        const std::int64_t k = minutes * 60 / rate;
        double sum = 0;
        for (auto i = n - k; i < n; ++i) sum += history[static_cast<std::size_t>(i)];
        value = sum / static_cast<double>(k);
    }
    const std::int64_t keep = shedSize();
    if (n > keep) history.erase(history.begin(), history.begin() + (n - keep));
    return value;
}

std::uint64_t ResourceMonitor::virtualMemory() const {
    std::lock_guard lock(mutex_);
    return virtualMemory_;
}
std::uint64_t ResourceMonitor::residentMemory() const {
    std::lock_guard lock(mutex_);
    return residentMemory_;
}
double ResourceMonitor::totalUserTime() const {
    std::lock_guard lock(mutex_);
    return totalUserTime_;
}
double ResourceMonitor::totalKernelTime() const {
    std::lock_guard lock(mutex_);
    return totalKernelTime_;
}
std::vector<double> ResourceMonitor::processCPUUsage() const {
    std::lock_guard lock(mutex_);
    return processCPUUsage_;
}
std::vector<double> ResourceMonitor::systemCPUUsage() const {
    std::lock_guard lock(mutex_);
    return systemCPUUsage_;
}

}  // namespace tarvelon::sysext
