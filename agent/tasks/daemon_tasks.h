#pragma once

// Tasks that act through the application's privileged daemon: containing and releasing the host
// ("contain_host_with_network_extension"), switching event monitoring ("enable_macos_edr",
// "disable_macos_edr"), installing the system extension and preauthorising its network filter,
// and ejecting the disk image behind a mounted volume ("unmount_volume"). Each run opens its own
// driver or daemon client and closes it on every way out. None is read-only.

#include <optional>
#include <string>

#include "agent/host/firewall.h"
#include "agent/tasks/task.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct containHostParams {
    std::string Action;
    vlib::json::RawMessage Rules;  // passed on as received; none is sent as "null"

    static constexpr auto jsonFields() {
        return vlib::json::fields(&containHostParams::Action, "action", &containHostParams::Rules, "rules");
    }
};

struct InstallSystemExtensionParams {
    bool PreauthorizeNetworkFilter = false;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&InstallSystemExtensionParams::PreauthorizeNetworkFilter,
                                  "preauthorize_network_filter");
    }
};

struct unmountVolumeTaskParams {
    std::string VolumePath;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&unmountVolumeTaskParams::VolumePath, "volume_path");
    }
};

// The notice result of an isolation; no notice is shown to the user here, so every member is null.
struct isolationNotifyResult {
    vlib::json::Value SaveError;
    vlib::json::Value ImpersonateError;
    vlib::json::Value DisplayErrors;
    vlib::json::Value CloseErrors;
    vlib::json::Value RemoveError;

    static constexpr auto jsonFields() {
        using T = isolationNotifyResult;
        return vlib::json::fields(&T::SaveError, "SaveError", &T::ImpersonateError, "ImpersonateError",
                                  &T::DisplayErrors, "DisplayErrors", &T::CloseErrors, "CloseErrors", &T::RemoveError,
                                  "RemoveError");
    }
};

struct containHostWithResults {
    agent::Firewall Firewall;
    std::string FirewallErrors;
    isolationNotifyResult IsolationNotifyResult;
    std::string TransactionState;
    std::string TransactionError;

    static constexpr auto jsonFields() {
        using T = containHostWithResults;
        return vlib::json::fields(&T::Firewall, "firewall", &T::FirewallErrors, "firewall_errors,omitempty",
                                  &T::IsolationNotifyResult, "isolation_notify_result", &T::TransactionState,
                                  "transaction_state", &T::TransactionError, "transaction_error,omitempty");
    }
};

// The result of a containment from a fresh snapshot (a second status call to the daemon).
containHostWithResults getFirewallResults(const FirewallProbes& probes);

// The handlers share this shape: the task, and the connectivity checks of the containment's
// firewall snapshots (the system's by default).
#define TARVELON_DAEMON_TASK(name)                                                  \
    class name final : public TaskI {                                               \
    public:                                                                         \
        explicit name(TaskT task, FirewallProbes probes = FirewallProbes::system()) \
            : task_(std::move(task)), probes_(std::move(probes)) {}                 \
        bool IsReadOnly() const override { return false; }                          \
        gostd::Result<void> Process(RunningConfigT& config) override;               \
        TaskT& Task() override { return task_; }                                    \
                                                                                    \
    private:                                                                        \
        TaskT task_;                                                                \
        FirewallProbes probes_;                                                     \
    };

TARVELON_DAEMON_TASK(containHostWithNetworkExtensionTask)
TARVELON_DAEMON_TASK(enableEDRTask)
TARVELON_DAEMON_TASK(disableEDRTask)
TARVELON_DAEMON_TASK(preauthorizeNetworkFilterTask)
TARVELON_DAEMON_TASK(installSystemExtensionTask)
TARVELON_DAEMON_TASK(unmountVolumeTask)
#undef TARVELON_DAEMON_TASK

// Adds the six platform types to the factory maps.
void addDaemonTasks(TaskFactories& factories);

}  // namespace tarvelon::agent
