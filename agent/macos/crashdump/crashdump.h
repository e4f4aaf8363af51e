#pragma once

// Tells the maker when the application, the system extension or the uploader crashes. macOS writes
// a crash report ("<process>-<time>.ips") into the diagnostic-reports folder for every crashed
// process; every 30 minutes the watcher lists that folder and sends each report of ours that was
// created since its last look, base64-encoded, to the error-reporting service. Reports that
// existed before the agent started are never sent.
//
//   crashdump::StartWatcher();   // once, from the service's start-up; later calls do nothing

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/surveyloop/surveyloop.h"
#include "vlib/bugsnag/bugsnag.h"

namespace tarvelon::agent::crashdump {

inline constexpr std::chrono::seconds kScanInterval{1800};
// A longer report is sent cut at this size.
inline constexpr std::size_t kReportLimit = 32 * 1024 * 1024;

// The crash reports of our own executables: the name begins with one of the prefixes (exact
// letter case) and ends with ".ips".
class matcher {
public:
    explicit matcher(std::vector<std::string> prefixes);
    bool matches(std::string_view name) const;

private:
    std::vector<std::string> prefixes_;
};

// The prefixes of the application, the system extension and the uploader.
const matcher& defaultMatcher();

// The rooted diagnostic-reports folder.
std::string diagnosticReportsDirectory();

// Sends one report: the error "found <path>" with category "sysex crash", component "sysex" and
// the base64 text as the extra value "data" (throttled by the reporter like every report).
void sendToBugsnag(vlib::bugsnag::Reporter& reporter, const std::string& path, const std::string& text);
// The same through the process-wide reporter.
void sendToBugsnag(const std::string& path, const std::string& text);

using ReportFunction = std::function<void(const std::string& path, const std::string& base64Text)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Collaborators {
    // Empty: the rooted diagnostic-reports folder.
    std::string directory;
    // Empty: `sendToBugsnag` through the process-wide reporter.
    ReportFunction report;
    // Open and read failures of reports go here; null: the process-wide reporter.
    vlib::bugsnag::Reporter* reporter = nullptr;
    // The time of the watcher's creation and of each tick; empty: the system clock.
    WallClock now;
    // The ticker's waits; null: steady time.
    surveyloop::WaitClock* clock = nullptr;
};

class Watcher {
public:
    explicit Watcher(Collaborators collaborators = {});
    // Stops the ticker and waits for a scan that is running.
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Starts the ticker (once): a scan at every tick, none at start.
    void start();
    // One scan with the tick's time.
    void scan(std::chrono::system_clock::time_point tick);

    std::chrono::system_clock::time_point lastCheck() const;

private:
    bool isNew(const std::string& path, std::chrono::system_clock::time_point lastCheck) const;
    void run(std::stop_token stop);
    void reportFailure(const platform::gostd::Error& error);

    const Collaborators collaborators_;
    const std::string directory_;
    mutable std::mutex mutex_;  // guards lastCheck_ and started_; the ticker waits on it
    std::condition_variable wake_;
    std::chrono::system_clock::time_point lastCheck_;
    bool started_ = false;
    std::mutex scanMutex_;  // one scan at a time
    std::jthread ticker_;   // last: stopped and joined before the state above goes
};

// Creates the process-wide watcher and starts it on the first call; later calls do nothing.
void StartWatcher();

}  // namespace tarvelon::agent::crashdump
