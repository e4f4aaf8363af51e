#pragma once

// The updater service `TarvelonUpdater`: once the agent is registered it runs the update helper
// `TarvelonMacUpdate update` every 30 to 45 minutes, records each check in "TarvelonUpdater.state",
// and serves the loopback health endpoint (local_api.h) beside its loop.
//
//   Updater updater(UpdaterOptions{});
//   updater.RunUpdate();   // returns only when the options' context ends

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "platform/launchd/service.h"
#include "vlib/command/command.h"
#include "vlib/context/context.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"
#include "vlib/registerconfig/registerconfig.h"
#include "vlib/update/routine.h"

namespace tarvelon::updater {

using vlib::update::kUpdaterVersion;
inline constexpr const char* kUpdaterStateFileName = "TarvelonUpdater.state";
inline constexpr const char* kHelperFileName = "TarvelonMacUpdate";

// The updater's own record, kept in "TarvelonUpdater.state".
struct UpdaterState {
    // Cycles in which the helper ended with status 0 or 1, and when the last one ended.
    std::uint64_t UpdateCheckCount = 0;
    platform::gostd::Time UpdateCheckDate;
    // Critical-error reports the portal accepted, and the instant up to which log errors are dealt
    // with.
    std::uint64_t ErrorUploadCount = 0;
    platform::gostd::Time ErrorUploadDate;
    // The older name of `ErrorUploadDate`, read only to move it.
    std::optional<platform::gostd::Time> Threshold;

    static constexpr auto jsonFields() {
        using T = UpdaterState;
        return vlib::json::fields(&T::UpdateCheckCount, "update_check_count", &T::UpdateCheckDate, "update_check_date",
                                  &T::ErrorUploadCount, "error_upload_count", &T::ErrorUploadDate, "error_upload_date",
                                  &T::Threshold, "threshold,omitempty");
    }
};

// The state file and its one lock: the loop changes the record, the health handler reads its
// dates. Each change and its save run under the lock.
class UpdaterStateStore {
public:
    explicit UpdaterStateStore(std::string path);

    // Reads the file; a missing, unreadable or corrupt file is an empty record.
    void Load();
    UpdaterState Snapshot() const;
    // Applies `change` and saves the record.
    void Update(const std::function<void(UpdaterState&)>& change);
    // Moves an older "threshold" to `ErrorUploadDate` (one more upload counted) and saves; nothing
    // when there is none.
    void MigrateThreshold();

private:
    std::string path_;
    mutable std::mutex mutex_;  // guards state_ and every save of it
    UpdaterState state_;
};

// The service definition handed to the launchd wrapper.
platform::launchd::ServiceDefinition GetUpdaterServiceConfig();

// The service logs the critical-error report scans, in this order.
std::vector<std::string> serviceLogs(const std::string& agentDirectory);

// The helper's whole environment: "PATH=/bin:/usr/bin", its folders under `root` when one is set
// (with TARVELON_ROOT handed on, so the helper works on the same machine).
std::vector<std::string> helperEnvironment(const std::string& root);

class LocalApi;
class Updater;

// Everything the loop talks to; every empty member means the production one.
struct UpdaterOptions {
    std::string agentDirectory;
    // Empty: "TarvelonMacUpdate" beside this executable.
    std::string helperPath;
    vlib::command::Runner* runner = nullptr;
    vlib::context::Sleeper* sleeper = nullptr;
    // A whole number drawn uniformly from 0 to bound - 1.
    std::function<int(int bound)> draw;
    vlib::registerconfig::ConfigLoader loadConfig;
    // Reports an error (bugsnag::Error by default, which logs it too).
    std::function<void(const std::string& category, const std::string& component, const platform::gostd::Error&)>
        report;
    // The cycle's last step; null: `reportErrors` over the service logs.
    std::function<void(Updater&)> reportErrors;
    // The health endpoint's port on 127.0.0.1; below 0: the setting.
    int apiPort = -1;
    // The health endpoint's clock for its rate limit (tests); null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> apiClock;
    // Ends the loop and every wait (the service itself never ends it).
    vlib::context::Context context;
};

class Updater {
public:
    explicit Updater(UpdaterOptions options = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The service body: identity, registration wait, state migration, local endpoint, the random
    // start delay, then cycles forever. Returns only when the options' context ends.
    void RunUpdate();
    // Works out the helper path and waits until the agent is registered. False when the context
    // ended first.
    bool Initialize();
    // One update check; the cycle's error (already logged or reported), none on success.
    std::optional<platform::gostd::Error> UpdateCheck();
    // One cycle: the update check, then the critical-error report (also after a fault in the check).
    void Cycle();
    void Stop() {}

    // The health endpoint (local_api.h).
    std::optional<platform::gostd::Error> startLocalApi();
    bool isApiRunning();
    std::optional<platform::gostd::Error> LocalApiServiceToggle();
    // The endpoint's address once it listens ("127.0.0.1:<port>"), else "".
    std::string apiAddress() const;

    UpdaterStateStore& state() { return state_; }
    const vlib::registerconfig::AgentConfig& config() const { return config_; }
    vlib::registerconfig::AgentConfig& config() { return config_; }
    const std::string& helperPath() const { return helperPath_; }
    const std::string& agentDirectory() const { return agentDirectory_; }
    const vlib::context::Context& context() const { return options_.context; }

    // The pause before the first cycle (0 to 899 s) and between cycles (1800 s plus 0 to 899 s).
    std::chrono::seconds startDelay();
    std::chrono::seconds cycleDelay();

private:
    void recordUpdateCheck();

    UpdaterOptions options_;
    std::string agentDirectory_;
    std::string helperPath_;
    UpdaterStateStore state_;
    vlib::registerconfig::AgentConfig config_;  // the loop's thread only
    std::unique_ptr<LocalApi> apiListener_;
};

// One critical-error report (mayday.h): scans the logs for errors newer than the state's
// `ErrorUploadDate` and posts their counts to the enrolment record's API base URL + "/mayday". The
// date moves to the scan's time only after an empty scan or an accepted report, so a refused
// report is sent again, with newer errors, next cycle.
void reportErrors(Updater& updater, const std::vector<std::string>& logs);

}  // namespace tarvelon::updater
