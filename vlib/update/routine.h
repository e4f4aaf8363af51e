#pragma once

// The package update routine that both service executables run in their `update` command: asks the
// portal which packages are offered for the agent and the updater, applies each, and pauses a
// version that failed three times for 24 hours. The failure records live in
// "TarvelonUpdateFailures.state" in the agent directory, which both executables read and write.
//
//   if (auto err = update::Update()) { log::Error(*err); return 1; }

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "vlib/file/json/encoding.h"
#include "vlib/registerconfig/registerconfig.h"
#include "vlib/update/package.h"
#include "vlib/update/update.h"

namespace tarvelon::vlib::update {

// The version both service executables are built as; the update check reports it for both.
inline constexpr const char* kUpdaterVersion = "0.14.182";

inline constexpr const char* kFailureStateFileName = "TarvelonUpdateFailures.state";

// Repeated failures of one service's version.
struct FailureRecord {
    std::string Version;
    platform::gostd::Time LastFailure;
    std::int64_t FailureCount = 0;

    // When a paused version is tried again: 24 hours after its last failure.
    platform::gostd::Time RetryAt() const;

    static constexpr auto jsonFields() {
        return json::fields(&FailureRecord::Version, "version", &FailureRecord::LastFailure, "last_failure",
                            &FailureRecord::FailureCount, "failure_count");
    }
};

// Service name (as an offer names it) to its record.
struct failureState {
    std::map<std::string, FailureRecord> records;

    // The same version failed 3 times or more, and its last failure is at most 24 hours before `now`.
    bool shouldSkipUpdate(const std::string& service, const std::string& version,
                          const platform::gostd::Time& now) const;
    // Counts a failure of the version (a different version starts over at 1).
    void recordFailure(const std::string& service, const std::string& version, const platform::gostd::Time& now);
    void recordSuccess(const std::string& service);
};

// A missing, unreadable or corrupt file is an empty state.
failureState loadFailureState(const std::string& path);
void saveFailureState(const std::string& path, const failureState& state);

struct UpdateOptions {
    // Holds "AgentConfig.plist" (through `loadConfig`) and the failure file; empty: the agent
    // directory.
    std::string agentDirectory;
    registerconfig::ConfigLoader loadConfig;
    // Where and how packages are applied.
    PackageOptions package;
    // The pause before a resend of the check or the confirmation.
    RetryPause pause;
    // Empty: now.
    std::function<platform::gostd::Time()> now;
};

// The installed versions sent to the portal: "agent" and "updater", both the built-in version.
Versions installedVersions();

// Checks, applies, records and confirms. The failures of the offers and of the confirmation, one per
// line in the order they happened; none when all went well.
std::optional<platform::gostd::Error> Update(const UpdateOptions& options = {});

}  // namespace tarvelon::vlib::update
