#pragma once

// The ping: the exchange of every task pass. The agent posts its host record (`PingData`) and the
// portal answers with the tasks queued for it and the items it wants watched (`PongData`).
// Of the reply only the tasks and the watched files are acted on; the rest is decoded and left.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/monitored_path.h"
#include "agent/host/host_info.h"
#include "agent/tasks/task.h"
#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"
#include "vlib/vlib/memory.h"

namespace tarvelon::agent {

// Host isolation as another platform's agent reports it; on this one never isolated.
struct OxaIsolationStatus {
    bool OxaHostIsolated = false;
    std::string PortalParamsHash;

    static constexpr auto jsonFields() {
        using T = OxaIsolationStatus;
        return vlib::json::fields(&T::OxaHostIsolated, "oxa_host_isolated", &T::PortalParamsHash, "portal_params_hash");
    }
};

struct PingData {
    HostInfoT HostInfo;
    agent::OxaIsolationStatus OxaIsolationStatus;

    static constexpr auto jsonFields() {
        using T = PingData;
        return vlib::json::fields(&T::HostInfo, "host_info", &T::OxaIsolationStatus, "oxa_isolation_status");
    }
};

struct TrackedService {
    std::string Name;

    static constexpr auto jsonFields() { return vlib::json::fields(&TrackedService::Name, "name"); }
};

// Settings the portal may send with a ping reply (not applied by the agent).
struct PongConfig {
    std::optional<std::uint32_t> IntervalGetTask;
    std::optional<std::uint32_t> IntervalCheckNuvo;
    std::optional<std::uint32_t> IntervalRunSurvey;
    std::optional<bool> ReadOnlyTasksEnabled;

    static constexpr auto jsonFields() {
        using T = PongConfig;
        return vlib::json::fields(&T::IntervalGetTask, "interval_get_task", &T::IntervalCheckNuvo,
                                  "interval_check_nuvo", &T::IntervalRunSurvey, "interval_run_survey",
                                  &T::ReadOnlyTasksEnabled, "read_only_tasks_enabled,omitempty");
    }
};

struct PongData {
    std::vector<TaskT> Tasks;
    std::vector<MonitoredDirectory> MonitoredDirectories;
    std::vector<MonitoredFileT> MonitoredFiles;
    std::vector<vlib::vlib::RegistryKey> MonitoredRegistryKeys;
    std::vector<TrackedService> TrackedServices;
    std::optional<PongConfig> AgentConfig;

    static constexpr auto jsonFields() {
        using T = PongData;
        return vlib::json::fields(&T::Tasks, "tasks", &T::MonitoredDirectories, "monitored_directories",
                                  &T::MonitoredFiles, "monitored_files", &T::MonitoredRegistryKeys,
                                  "monitored_registry_keys", &T::TrackedServices, "tracked_services", &T::AgentConfig,
                                  "agent_config");
    }
};

// Decodes a ping reply. A body that is not that JSON fails with
// "unable to parse pong response: <decoder error>: <body, cut at 4096 bytes>" and gives an empty reply.
gostd::Result<PongData> parsePingBody(const std::string& body);

}  // namespace tarvelon::agent

// Coded in the .cpp only (encoding.h).
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::PingData>;
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::PongData>;
