#pragma once

// The error reporter of the agent-side services. Every background failure is logged and reported
// under a category and a component:
//
//   bugsnag::Error("survey error", "survey", err);
//   bugsnag::Panic("agent panic", "task", [&] { runTask(); });   // a fault ends only this work
//
// Categories of two well-known failure texts are rewritten ("operation not permitted" is a
// "permission error", a pin failure a "network error"); one report per category and component is
// sent per hour, the rest are counted in trace lines. Reports go to the error-reporting service's
// notify API over HTTPS (verification on) with the agent's identity ("User" and "Device" tabs);
// `Configure` also sends a start-up session and starts crash capture: the executable runs itself
// again as a watched worker, and a fault of the worker is reported by the watcher.
//
// Reports pass through the secrets of the process-wide `RedactWriter` before they leave. The
// account key (the secret an agent registers with) never goes into a report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"

namespace tarvelon::vlib::bugsnag {

namespace gostd = platform::gostd;

struct ThrottleKey {
    std::string Category;
    std::string Component;
    auto operator<=>(const ThrottleKey&) const = default;
};

struct ThrottleEntry {
    // The epoch (zero) = never sent.
    std::chrono::system_clock::time_point LastSent{};
    std::uint64_t Suppressed = 0;
};

// Entries for a report's "Extra" tab, or a global metadata tab.
using extraMetadata = std::map<std::string, nlohmann::json>;

// A report option: entries for "Extra" (`WithExtra`), or a function that yields one further
// member of the event (name and value).
struct ReportOption {
    extraMetadata extra;
    std::function<std::pair<std::string, nlohmann::json>()> eventData;
};
ReportOption WithExtra(extraMetadata entries);

// True = do not report this crash text.
using ReportFilter = std::function<bool(const std::string& crashText)>;

struct configuration {
    ReportFilter filter;
};
using ConfigureOption = std::function<void(configuration&)>;
ConfigureOption WithReportFilter(ReportFilter filter);

// One HTTP POST: the failure, or none when the service answered 2xx.
using Transport = std::function<std::optional<gostd::Error>(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body)>;

struct ReporterOptions {
    // Empty: the settings' endpoints and limit.
    std::string notifyEndpoint;
    std::string sessionsEndpoint;
    std::chrono::milliseconds sendTimeout{0};
    // Null: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Null: the unpinned HTTP client with the send limit.
    Transport transport;
    // Null: the system runner (for `sw_vers`).
    command::Runner* runner = nullptr;
    // Run the executable again as a watched worker at `Configure`.
    bool monitorCrashes = true;
};

class Reporter {
public:
    // Reads the start-up values (agent identity, system version, host name).
    explicit Reporter(ReporterOptions options = {});
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Configures reporting for the executable and sends the start-up session; with crash
    // monitoring, the watching copy of the process never returns from here (it exits with its
    // worker's status).
    void Configure(const std::string& product, const std::string& version, const std::string& crashCategory,
                   const std::string& apiKey, const std::vector<ConfigureOption>& options = {});

    void Warn(std::string category, const std::string& component, const std::optional<gostd::Error>& error,
              const std::vector<ReportOption>& options = {});
    void Error(std::string category, const std::string& component, const std::optional<gostd::Error>& error,
               const std::vector<ReportOption>& options = {});

    // Runs `work`; whatever it throws is logged with this thread's stack and reported, and the
    // thread goes on. True when the work ended normally.
    bool Panic(const std::string& category, const std::string& component, const std::function<void()>& work,
               const std::vector<ReportOption>& options = {});

    void MetaData(const std::string& tab, const extraMetadata& entries);
    void User(const std::string& id);
    // Reads the agent's identity from "AgentConfig.plist" again.
    void Refresh();

    // The crash callback: reports the text a crashed worker printed (unhandled, not throttled).
    void HandleCrash(const std::string& text);

    // For tests.
    ThrottleEntry throttleEntry(const ThrottleKey& key) const;
    nlohmann::json globalMetadata() const;
    std::pair<std::string, std::string> user() const;

private:
    struct State;
    void report(const std::string& severity, std::string category, const std::string& component,
                const std::optional<gostd::Error>& error, const std::vector<ReportOption>& options);
    bool throttle(const std::string& category, const std::string& component);
    void crashHandler();

    std::unique_ptr<State> state_;
    mutable std::mutex mutex_;
};

// The category after the rewrite rules, for an error's text (none: unchanged).
std::string rewriteCategory(const std::string& category, const std::optional<std::string>& errorText);

// Reads one of "AgentID", "AccountKey", "OrganizationKey" from the agent's "AgentConfig.plist"
// under the root folder. An unsigned integer is its decimal text.
gostd::Result<std::string> readAgentConfigValue(const std::string& key);

// The environment variable that marks the watched worker copy of a process.
inline constexpr const char* kWorkerVariable = "TARVELON_CRASH_WORKER";

// The process-wide reporter and its package functions.
Reporter& Default();
void Configure(const std::string& product, const std::string& version, const std::string& crashCategory,
               const std::string& apiKey, const std::vector<ConfigureOption>& options = {});
void Warn(const std::string& category, const std::string& component, const std::optional<gostd::Error>& error,
          const std::vector<ReportOption>& options = {});
void Error(const std::string& category, const std::string& component, const std::optional<gostd::Error>& error,
           const std::vector<ReportOption>& options = {});
bool Panic(const std::string& category, const std::string& component, const std::function<void()>& work,
           const std::vector<ReportOption>& options = {});
void MetaData(const std::string& tab, const extraMetadata& entries);
void User(const std::string& id);
void Refresh();

}  // namespace tarvelon::vlib::bugsnag
