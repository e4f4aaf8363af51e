#pragma once

// The daemon's owner of the permissions catalog: made once, on first use (by the wizard's service),
// it builds the catalog, checks the enrolment record once and starts one refresh of the
// device-management privacy overrides, which marks every catalogued bundle as managed or not and
// records its managed Full Disk Access. The observers of the four files that decide the permissions
// are made with their paths but never started: nothing in the daemon subscribes to them.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/registration/agent_registration_check.h"
#include "app/wizard/permissions_catalog.h"
#include "platform/foundation/value.h"

namespace tarvelon::app {

// The observer of one file or folder; never started in the daemon (no descriptor open).
class FileObserver {
public:
    explicit FileObserver(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    std::int32_t fileDescriptor() const { return fileDescriptor_; }

private:
    std::string path_;
    std::int32_t fileDescriptor_ = -1;
};

// The device-management privacy overrides ("MDMOverrides.plist") applied to the catalog.
class MDMOverrides {
public:
    // Over the rooted "/Library/Application Support/com.apple.TCC/MDMOverrides.plist".
    explicit MDMOverrides(std::shared_ptr<Catalog> catalog);
    MDMOverrides(std::shared_ptr<Catalog> catalog, std::string overridesPath);

    // Reads the overrides and applies them to every bundle under the catalog's mutex; true when at
    // least one bundle's Full Disk Access status changed. A file that is missing, unreadable, not a
    // regular file (never waited on), unparsable or not a dictionary marks every bundle unmanaged
    // and gives false. Never throws; refreshes run one at a time.
    bool refresh();

    // One bundle's step: managed with `fda` approved or declined ("Allowed" a Boolean, or the integer
    // 1) when the file holds its "kTCCServiceSystemPolicyAllFiles" dictionary, else unmanaged with
    // its statuses untouched. True when its `fda` status changed. The caller holds the catalog's
    // mutex.
    static bool applyOverrides(const platform::foundation::Value& overrides, MonitoredBundle& bundle);

private:
    const std::shared_ptr<Catalog> catalog_;
    const std::string overridesPath_;
    std::mutex mutex_;  // one refresh at a time
};

class PermissionsLoader {
public:
    // The process's loader, made once on first use with the daemon's catalog and enrolment check;
    // never destroyed.
    static PermissionsLoader& shared();

    // Builds nothing itself: `catalog` and the check come from the caller. Starts the refresh of
    // `overridesPath` on a thread of its own and runs `configCheck` once.
    PermissionsLoader(std::shared_ptr<Catalog> catalog, const AgentConfigCheck& configCheck, std::string overridesPath);
    ~PermissionsLoader();
    PermissionsLoader(const PermissionsLoader&) = delete;
    PermissionsLoader& operator=(const PermissionsLoader&) = delete;

    const Catalog& catalog() const { return *catalog_; }
    MDMOverrides& mdmOverridesHandler() { return mdmOverridesHandler_; }
    // The enrolment check at construction; not refreshed.
    AgentRegistrationCheck currentAgentConfig() const { return currentAgentConfig_; }
    // The outcome of the refresh started at construction, once it has ended.
    bool initialRefresh() const { return initialRefresh_.get(); }

    const FileObserver tccDatabaseObserver;
    const FileObserver sysExtDatabaseObserver;
    const FileObserver mdmOverridesObserver;
    const FileObserver agentConfigObserver;

private:
    const std::shared_ptr<Catalog> catalog_;
    MDMOverrides mdmOverridesHandler_;
    std::shared_future<bool> initialRefresh_;
    std::thread refreshThread_;
    AgentRegistrationCheck currentAgentConfig_ = AgentRegistrationCheck::failed;
};

}  // namespace tarvelon::app
