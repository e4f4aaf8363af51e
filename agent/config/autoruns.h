#pragma once

// What the survey remembers between runs: the watched files the pings brought, the last values of
// its cheap change facts (launch items, firewall, extension status, Defender readiness and health)
// and the last digests of the agent's own executables. A run compares what it reads with these and replaces a value
// only when it changed, so a value read once stays the reference across failed uploads.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/monitored_path.h"
#include "agent/host/firewall.h"
#include "agent/macos/sysex/client.h"
#include "vlib/file/json/encoding.h"
#include "vlib/launchitem/launchitem.h"
#include "vlib/mdatp/mdatp.h"

namespace tarvelon::agent {

// One agent executable and its SHA-256 (lower-case hexadecimal), or the reader's failure.
struct AgentFileT {
    std::string File;
    std::string SHA256;
    std::string Error;

    friend bool operator==(const AgentFileT&, const AgentFileT&) = default;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&AgentFileT::File, "file", &AgentFileT::SHA256, "sha256,omitempty",
                                  &AgentFileT::Error, "error,omitempty");
    }
};

using LaunchItemList = std::vector<std::shared_ptr<vlib::launchitem::LaunchItem>>;

struct AutorunsT {
    // Kept from the ping replies; no survey step changes them.
    std::vector<MonitoredFileT> MonitoredFiles;
    std::int64_t LastMonitoredFileCount = 0;
    // Nothing fills it (null in the document).
    std::optional<std::vector<MonitoredDirectory>> MonitoredDirectories;
    // None until a background-task dump was read once.
    std::optional<LaunchItemList> LaunchItems;
    std::optional<agent::Firewall> Firewall;
    std::optional<sysex::SysextStatus> SysextStatus;
    std::optional<vlib::mdatp::ReadinessStatus> MdeReadinessStatus;
    std::optional<vlib::mdatp::HealthStatus> MdeHealth;
};

}  // namespace tarvelon::agent
