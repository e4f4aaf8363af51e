#pragma once

// The survey's records: the run's statistics (`SurveyStatsT`, uploaded as "survey_timestats") and
// the uploaded document (`SurveyResultsT`), written through the agent side's JSON codec with keys
// in declared order and maps sorted.
//
// The statistics carry three optional groups (firewall, extension status, Defender readiness)
// whose keys join the statistics' own level only when the run reached their step; their JSON form
// is written by hand below, the rest is declared.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/config/autoruns.h"
#include "agent/config/monitored_path.h"
#include "agent/config/registration_info.h"
#include "agent/host/host_info.h"
#include "agent/macos/ds/ds.h"
#include "agent/macos/mdmoverrides/mdmoverrides.h"
#include "agent/macos/mdmprofiles/mdmprofiles.h"
#include "agent/macos/securitystatus/securitystatus.h"
#include "agent/macos/sysex/system_extensions_db.h"
#include "agent/survey/installed_applications.h"
#include "vlib/file/json/encoding.h"
#include "vlib/mdatp/mdatp.h"

namespace tarvelon::agent {

struct firewallStats {
    bool FirewallChange = false;
    bool FirewallError = false;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&firewallStats::FirewallChange, "firewall_change", &firewallStats::FirewallError,
                                  "firewall_error");
    }
};

struct systemExtensionStats {
    bool SystemExtensionStatusChange = false;
    std::string SystemExtensionStatusError;  // empty when the reading succeeded
    static constexpr auto jsonFields() {
        return vlib::json::fields(&systemExtensionStats::SystemExtensionStatusChange, "_system_extension_status_change",
                                  &systemExtensionStats::SystemExtensionStatusError, "_system_extension_status_error");
    }
};

struct mdeReadinessStats {
    bool MdeReadinessStatusChange = false;
    std::string MdeReadinessStatusError;  // empty when the reading succeeded
    static constexpr auto jsonFields() {
        return vlib::json::fields(&mdeReadinessStats::MdeReadinessStatusChange, "mde_readiness_status_change",
                                  &mdeReadinessStats::MdeReadinessStatusError, "mde_readiness_status_error");
    }
};

// The platform's part of the statistics. Its three groups are present only when their step ran.
struct platformSurveyStats {
    std::optional<firewallStats> FirewallStats;
    std::optional<systemExtensionStats> SystemExtensionStats;
    std::optional<mdeReadinessStats> MdeReadinessStats;
    bool LaunchItemChange = false;
    std::int64_t LaunchItemCount = 0;
    bool LaunchItemError = false;
    std::int64_t ServiceAgentLogFileSize = 0;
    std::int64_t ServiceUpdaterLogFileSize = 0;
    std::int64_t MDMProfilesCount = 0;
    std::int64_t ServiceDaemonLogFileSize = 0;

    // The fields after the three groups.
    static constexpr auto jsonFields() {
        using T = platformSurveyStats;
        return vlib::json::fields(&T::LaunchItemChange, "launch_items_change", &T::LaunchItemCount,
                                  "launch_items_count", &T::LaunchItemError, "launch_items_error",
                                  &T::ServiceAgentLogFileSize, "service_agent_log_file_size",
                                  &T::ServiceUpdaterLogFileSize, "service_updater_log_file_size", &T::MDMProfilesCount,
                                  "mdm_profiles_count", &T::ServiceDaemonLogFileSize, "service_daemon_log_file_size");
    }
};

// One run's statistics; the platform's part follows the own fields at the same level.
struct SurveyStatsT : platformSurveyStats {
    std::vector<std::string> Errors;
    bool HostInfoChange = false;
    bool HostInfoError = false;
    std::int64_t NumErrorsLogged = 0;
    std::int64_t NumErrorsTracked = 0;
    std::int64_t NumErrorsSent = 0;
    std::uint32_t SurveyCountOverall = 0;
    std::uint32_t SurveyCountPosted = 0;
    double SurveyDuration = 0;
    bool SurveyForced = false;
    bool SurveyInitial = false;
    std::string SurveyLastError;
    bool SurveyLastPosted = false;
    bool SurveyProcessingAccelerated = false;
    std::string SurveyTime;
    bool MonitoredFilesChange = false;
    std::int64_t MonitoredFilesCount = 0;
    bool MonitoredFilesError = false;
    bool MonitoredDirectoriesChange = false;
    std::int64_t MonitoredDirectoriesCount = 0;
    bool MonitoredDirectoriesError = false;
    bool AgentFilesChange = false;
    std::int64_t AgentFilesCount = 0;
    bool AgentFilesError = false;
    std::int64_t AgentLogFileSize = 0;
    std::int64_t UpdaterLogFileSize = 0;
    std::map<std::string, std::int64_t> Metrics;

    // The own fields, before the platform's part.
    static constexpr auto jsonFields() {
        using T = SurveyStatsT;
        return vlib::json::fields(
            &T::Errors, "errors,omitempty", &T::HostInfoChange, "osinfo_change", &T::HostInfoError, "osinfo_error",
            &T::NumErrorsLogged, "num_errors_logged", &T::NumErrorsTracked, "num_errors_tracked", &T::NumErrorsSent,
            "num_errors_sent", &T::SurveyCountOverall, "survey_count_overall", &T::SurveyCountPosted,
            "survey_count_posted", &T::SurveyDuration, "survey_duration", &T::SurveyForced, "survey_forced",
            &T::SurveyInitial, "survey_initial", &T::SurveyLastError, "survey_last_error", &T::SurveyLastPosted,
            "survey_last_posted", &T::SurveyProcessingAccelerated, "survey_processing_accelerated", &T::SurveyTime,
            "survey_time", &T::MonitoredFilesChange, "monitored_files_change", &T::MonitoredFilesCount,
            "monitored_files_count", &T::MonitoredFilesError, "monitored_files_error", &T::MonitoredDirectoriesChange,
            "monitored_directories_change", &T::MonitoredDirectoriesCount, "monitored_directories_count",
            &T::MonitoredDirectoriesError, "monitored_directories_error", &T::AgentFilesChange, "agent_files_change",
            &T::AgentFilesCount, "agent_files_count", &T::AgentFilesError, "agent_files_error", &T::AgentLogFileSize,
            "agent_log_file_size", &T::UpdaterLogFileSize, "updater_log_file_size", &T::Metrics, "metrics,omitempty");
    }
};

// Defender's extended status, sent only when Defender is installed.
struct mdeStatus {
    vlib::mdatp::Config Config;
    vlib::mdatp::HealthStatus Health;
    vlib::mdatp::AntivirusHealthStatus AntivirusHealth;
    vlib::mdatp::ThreatPolicyList ThreatPolicies;
    vlib::mdatp::ExclusionListOutput Exclusions;

    static constexpr auto jsonFields() {
        using T = mdeStatus;
        return vlib::json::fields(&T::Config, "config", &T::Health, "health", &T::AntivirusHealth, "antivirus_health",
                                  &T::ThreatPolicies, "threat_policies", &T::Exclusions, "exclusions");
    }
};

// The inventory part of the document; its keys follow the common part's.
struct platformSurveyData {
    PlatformBIOS Bios;
    PlatformComputerSystemProduct ComputerSystemProduct;
    std::optional<agent::Firewall> Firewall;
    // None: never collected (null).
    std::optional<LaunchItemList> LaunchItems;
    mdmprofiles::MdmEnrollmentResult MdmEnrollmentStatus;
    std::vector<mdmprofiles::Profile> MdmConfigurationProfiles;
    std::vector<ds::User> Profiles;
    std::vector<survey::ApplicationT> InstalledApplications;
    sysex::SystemExtensionList InstalledSystemExtensions;
    agentStatus AgentStatus;
    sysex::SysextStatus SystemExtensionStatus;
    securitystatus::Status SystemSecurityStatus;
    vlib::mdatp::ReadinessStatus MdeReadinessStatus;
    std::optional<mdeStatus> MdeStatus;
    std::optional<mdmoverrides::MDMOverrides> MdmOverrides;
    std::optional<macosHostnameInfo> MacosHostnameInfo;
    std::string LastConsoleUser;
    std::string LastConsoleLogin;

    static constexpr auto jsonFields() {
        using T = platformSurveyData;
        return vlib::json::fields(&T::Bios, "bios", &T::ComputerSystemProduct, "computer_system_product", &T::Firewall,
                                  "firewall,omitempty", &T::LaunchItems, "launch_items", &T::MdmEnrollmentStatus,
                                  "mdm_enrollment_status", &T::MdmConfigurationProfiles, "mdm_configuration_profiles",
                                  &T::Profiles, "profiles", &T::InstalledApplications, "installed_applications",
                                  &T::InstalledSystemExtensions, "installed_system_extensions", &T::AgentStatus,
                                  "agent_status", &T::SystemExtensionStatus, "_system_extension_status",
                                  &T::SystemSecurityStatus, "system_security_status", &T::MdeReadinessStatus,
                                  "mde_readiness_status", &T::MdeStatus, "mde_status,omitempty", &T::MdmOverrides,
                                  "mdm_overrides", &T::MacosHostnameInfo, "macos_hostname_info", &T::LastConsoleUser,
                                  "last_console_user", &T::LastConsoleLogin, "last_console_login");
    }
};

// The uploaded document.
struct SurveyResultsT : platformSurveyData {
    AgentConfigT AgentConfig;
    HostInfoT OSInfo;
    agentIdentity Identity;
    std::optional<std::vector<AgentFileT>> AgentFiles;
    SurveyStatsT SurveyStats;
    std::map<std::string, vlib::json::Value> UserEnvironments;
    std::vector<MonitoredFileT> MonitoredFiles;
    std::optional<std::vector<MonitoredDirectory>> MonitoredDirectories;

    static constexpr auto jsonFields() {
        using T = SurveyResultsT;
        return vlib::json::fields(&T::AgentConfig, "agent_config", &T::OSInfo, "osinfo", &T::Identity, "identity",
                                  &T::AgentFiles, "agent_files", &T::SurveyStats, "survey_timestats",
                                  &T::UserEnvironments, "user_environments", &T::MonitoredFiles,
                                  "monitored_files,omitempty", &T::MonitoredDirectories, "monitored_directories",
                                  vlib::json::embed<platformSurveyData>());
    }
};

}  // namespace tarvelon::agent

namespace tarvelon::vlib::json {

// The statistics: own fields, the groups that are present, then the platform's fields, all at one
// level (Go's embedded pointers). Reading creates a group when one of its keys appears.
template <>
struct Coder<agent::SurveyStatsT> {
    using T = agent::SurveyStatsT;
    static std::string typeName() { return "SurveyStatsT"; }
    static bool isEmpty(const T&) { return false; }
    static void encode(Encoder& e, const T& v);
    static void decode(Decoder& d, T& v);
    static void describe(std::string& out, const T& v);
};

// A launch item is written in its own survey form (`MarshalJSON`); it cannot be read back into the
// interface, as with Go's interface fields: anything but null is a type mismatch.
template <>
struct Coder<std::shared_ptr<launchitem::LaunchItem>> {
    using T = std::shared_ptr<launchitem::LaunchItem>;
    static std::string typeName() { return "launchitem.LaunchItem"; }
    static bool isEmpty(const T& v) { return !v; }
    static void encode(Encoder& e, const T& v);
    static void decode(Decoder& d, T& v);
    static void describe(std::string& out, const T& v);
};

}  // namespace tarvelon::vlib::json

// Coded in the .cpp only (encoding.h).
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::SurveyResultsT>;
