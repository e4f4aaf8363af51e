#pragma once

// Microsoft Defender for Endpoint on the same Mac: its health and readiness for the survey and the
// host record, its configuration file, and the Defender commands the portal sends. Defender is an
// outside product, so its command-line client never runs before `codesign` has checked its
// signature against Defender's requirement (identifier, Developer ID chain, Microsoft's team).
//
// The client and `codesign` run through a `command::Runner` (one-hour limits, argument vectors,
// never a shell); tests pass a `FakeRunner`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::mdatp {

namespace gostd = platform::gostd;
using gostd::Error;
using gostd::Result;

// A setting that policy can manage ("displayValue", "isManaged", "value").
template <class T>
struct Managed {
    bool DisplayValue = false;
    bool IsManaged = false;
    T Value{};

    friend bool operator==(const Managed&, const Managed&) = default;
    static constexpr auto jsonFields() {
        return json::fields(&Managed::DisplayValue, "displayValue", &Managed::IsManaged, "isManaged", &Managed::Value,
                            "value");
    }
};

template <class K, class V>
struct KeyValuePair {
    K Key{};
    V Value{};

    friend bool operator==(const KeyValuePair&, const KeyValuePair&) = default;
    static constexpr auto jsonFields() {
        return json::fields(&KeyValuePair::Key, "key", &KeyValuePair::Value, "value");
    }
};

// Lists that Defender may leave out or send as null: none stays apart from an empty list, when
// decoding, comparing and encoding (null).
using EdrTags = std::optional<std::vector<KeyValuePair<std::string, std::string>>>;
using ThreatPolicyList = std::optional<std::vector<KeyValuePair<std::string, std::string>>>;
using ScanType = std::string;

struct valueWithType {
    std::string Value;

    friend bool operator==(const valueWithType&, const valueWithType&) = default;
    static constexpr auto jsonFields() { return json::fields(&valueWithType::Value, "$type"); }
};

// Output of "health".
struct HealthStatus {
    std::string AppVersion;
    Managed<bool> AutomaticDefinitionUpdateEnabled;
    Managed<std::string> CloudAutomaticSampleSubmissionConsent;
    Managed<bool> CloudDiagnosticEnabled;
    Managed<bool> CloudEnabled;
    std::optional<std::vector<KeyValuePair<std::int64_t, std::string>>> ConflictingApplications;
    std::string DataLossPreventionStatus;
    valueWithType DefinitionsStatus;
    std::string DefinitionsUpdated;
    std::int64_t DefinitionsUpdatedMinutesAgo = 0;
    std::string DefinitionsVersion;
    std::string DeviceControlEnforcementLevel;
    std::string EdrConfigurationVersion;
    Managed<EdrTags> EdrDeviceTags;
    Managed<std::string> EdrEarlyPreviewEnabled;
    Managed<std::string> EdrGroupIds;
    std::string EdrMachineId;
    std::string EngineLoadStatus;
    std::string EngineVersion;
    bool FullDiskAccessEnabled = false;
    Managed<std::string> FunctionalityMode;
    std::optional<std::vector<std::string>> HealthIssues;
    bool Healthy = false;
    bool Licensed = false;
    std::string LogLevel;
    std::string MachineGuid;
    Managed<std::string> ManagedBy;
    std::string NetworkEventsSubsystem;
    Managed<std::string> NetworkProtectionEnforcementLevel;
    std::string NetworkProtectionStatus;
    std::string OrganizationId;
    Managed<bool> PassiveModeEnabled;
    std::string ProductExpiration;
    Managed<std::string> Proxy;
    bool RealTimeProtectionAvailable = false;
    Managed<bool> RealTimeProtectionEnabled;
    std::string RealTimeProtectionSubsystem;
    std::string ReleaseRing;
    Managed<std::string> TamperProtection;
    Managed<std::string> TelemetryClient;
    bool TroubleshootingMode = false;

    // Every field; an absent list differs from an empty one.
    bool Equals(const HealthStatus& other) const { return *this == other; }
    friend bool operator==(const HealthStatus&, const HealthStatus&) = default;

    static constexpr auto jsonFields() {
        using H = HealthStatus;
        return json::fields(
            &H::AppVersion, "appVersion", &H::AutomaticDefinitionUpdateEnabled, "automaticDefinitionUpdateEnabled",
            &H::CloudAutomaticSampleSubmissionConsent, "cloudAutomaticSampleSubmissionConsent",
            &H::CloudDiagnosticEnabled, "cloudDiagnosticEnabled", &H::CloudEnabled, "cloudEnabled",
            &H::ConflictingApplications, "conflictingApplications", &H::DataLossPreventionStatus,
            "dataLossPreventionStatus", &H::DefinitionsStatus, "definitionsStatus", &H::DefinitionsUpdated,
            "definitionsUpdated", &H::DefinitionsUpdatedMinutesAgo, "definitionsUpdatedMinutesAgo",
            &H::DefinitionsVersion, "definitionsVersion", &H::DeviceControlEnforcementLevel,
            "deviceControlEnforcementLevel", &H::EdrConfigurationVersion, "edrConfigurationVersion", &H::EdrDeviceTags,
            "edrDeviceTags", &H::EdrEarlyPreviewEnabled, "edrEarlyPreviewEnabled", &H::EdrGroupIds, "edrGroupIds",
            &H::EdrMachineId, "edrMachineId", &H::EngineLoadStatus, "engineLoadStatus", &H::EngineVersion,
            "engineVersion", &H::FullDiskAccessEnabled, "fullDiskAccessEnabled", &H::FunctionalityMode,
            "functionalityMode", &H::HealthIssues, "healthIssues", &H::Healthy, "healthy", &H::Licensed, "licensed",
            &H::LogLevel, "logLevel", &H::MachineGuid, "machineGuid", &H::ManagedBy, "managedBy",
            &H::NetworkEventsSubsystem, "networkEventsSubsystem", &H::NetworkProtectionEnforcementLevel,
            "networkProtectionEnforcementLevel", &H::NetworkProtectionStatus, "networkProtectionStatus",
            &H::OrganizationId, "orgId", &H::PassiveModeEnabled, "passiveModeEnabled", &H::ProductExpiration,
            "productExpiration", &H::Proxy, "proxy", &H::RealTimeProtectionAvailable, "realTimeProtectionAvailable",
            &H::RealTimeProtectionEnabled, "realTimeProtectionEnabled", &H::RealTimeProtectionSubsystem,
            "realTimeProtectionSubsystem", &H::ReleaseRing, "releaseRing", &H::TamperProtection, "tamperProtection",
            &H::TelemetryClient, "telemetryClient", &H::TroubleshootingMode, "troubleshootingMode");
    }
};

// Output of "health --details system_extensions".
struct SystemExtensionHealthStatus {
    bool EndpointSecurityExtensionInstalled = false;
    bool EndpointSecurityExtensionReady = false;
    bool NetworkExtensionEnabled = false;
    bool NetworkExtensionInstalled = false;

    bool Equals(const SystemExtensionHealthStatus& other) const { return *this == other; }
    friend bool operator==(const SystemExtensionHealthStatus&, const SystemExtensionHealthStatus&) = default;

    static constexpr auto jsonFields() {
        using S = SystemExtensionHealthStatus;
        return json::fields(&S::EndpointSecurityExtensionInstalled, "endpointSecurityExtensionInstalled",
                            &S::EndpointSecurityExtensionReady, "endpointSecurityExtensionReady",
                            &S::NetworkExtensionEnabled, "networkExtensionEnabled", &S::NetworkExtensionInstalled,
                            "networkExtensionInstalled");
    }
};

// Output of "health --details antivirus".
struct AntivirusHealthStatus {
    std::string LastOnDemandScanStartTime;
    std::string LastOnDemandScanEndTime;
    ScanType LastOnDemandScanType;
    std::string LastOnDemandScanFilesScanned;
    std::string LastOnDemandScanThreatCount;

    friend bool operator==(const AntivirusHealthStatus&, const AntivirusHealthStatus&) = default;
    static constexpr auto jsonFields() {
        using A = AntivirusHealthStatus;
        return json::fields(&A::LastOnDemandScanStartTime, "lastOnDemandScanStartTime", &A::LastOnDemandScanEndTime,
                            "lastOnDemandScanEndTime", &A::LastOnDemandScanType, "lastOnDemandScanType",
                            &A::LastOnDemandScanFilesScanned, "lastOnDemandScanFilesScanned",
                            &A::LastOnDemandScanThreatCount, "lastOnDemandScanThreatCount");
    }
};

struct ExclusionListEntry {
    std::string Type;
    std::optional<std::vector<std::string>> Scopes;
    bool IsDirectory = false;
    std::string Path;
    std::string Extension;
    std::string Name;

    friend bool operator==(const ExclusionListEntry&, const ExclusionListEntry&) = default;
    static constexpr auto jsonFields() {
        using E = ExclusionListEntry;
        return json::fields(&E::Type, "$type", &E::Scopes, "scopes", &E::IsDirectory, "is_directory", &E::Path, "path",
                            &E::Extension, "extension", &E::Name, "name");
    }
};

// Output of "exclusion list".
struct ExclusionListOutput {
    std::optional<std::vector<ExclusionListEntry>> Exclusions;

    friend bool operator==(const ExclusionListOutput&, const ExclusionListOutput&) = default;
    static constexpr auto jsonFields() { return json::fields(&ExclusionListOutput::Exclusions, "exclusions"); }
};

// Defender's configuration file: a JSON object of any values.
using Config = std::map<std::string, json::Value>;

// Computed here from the health reports; sent in the survey.
struct ReadinessStatus {
    bool Installed = false;
    bool Licensed = false;
    bool FullDiskAccessEnabled = false;
    bool EndpointSecurityExtensionInstalled = false;
    bool NetworkExtensionInstalled = false;

    bool Equals(const ReadinessStatus& other) const { return *this == other; }
    friend bool operator==(const ReadinessStatus&, const ReadinessStatus&) = default;

    static constexpr auto jsonFields() {
        using R = ReadinessStatus;
        return json::fields(&R::Installed, "installed", &R::Licensed, "licensed", &R::FullDiskAccessEnabled,
                            "full_disk_access_enabled", &R::EndpointSecurityExtensionInstalled,
                            "endpoint_security_extension_installed", &R::NetworkExtensionInstalled,
                            "network_extension_installed");
    }
};

// Two absent records are equal, an absent and a present one are not.
bool Equals(const std::optional<ReadinessStatus>& a, const std::optional<ReadinessStatus>& b);

// "mdatp not found": Defender's client is not installed (one value; test with `is`).
const Error& ErrMdatpNotFound();

// Defender's own locations, under the root folder.
std::string ClientPath();  // ".../Microsoft Defender.app/Contents/Resources/Tools/wdavdaemonclient"
std::string ConfigPath();  // "/Library/Application Support/Microsoft/Defender/wdavcfg"

// The requirement the client's signature must meet, from the settings' identifier and team.
std::string ClientRequirement();

// Checks the client's signature, then runs it with exactly `args`: its trimmed combined output.
// A missing client is `ErrMdatpNotFound()`; a failed check is `codesign`'s failure, and the client
// is not run.
Result<std::string> CommandOutput(const std::vector<std::string>& args,
                                  command::Runner& runner = command::systemRunner());

namespace detail {
// `CommandOutput` with "--output" "json" appended; a "no such file or directory" failure becomes
// `ErrMdatpNotFound()`.
Result<std::string> jsonQuery(std::vector<std::string>& args, command::Runner& runner);
Error parseError(const std::vector<std::string>& args, const Error& cause);
}  // namespace detail

// A JSON query of the client into `target`: "unable to parse <arguments>: <cause>" when the output
// does not decode (output that is not JSON leaves `target` as it was).
template <class T>
Result<void> execAndUnmarshalJSON(std::vector<std::string> args, T& target,
                                  command::Runner& runner = command::systemRunner()) {
    auto output = detail::jsonQuery(args, runner);
    if (!output) return gostd::Unexpected(output.error());
    if (auto decoded = json::Unmarshal(*output, target); !decoded) {
        return gostd::Unexpected(detail::parseError(args, decoded.error()));
    }
    return {};
}

// The "health" query. Defender absent is no failure: `health` stays as it was.
Result<void> GetHealth(HealthStatus& health, command::Runner& runner = command::systemRunner());

// Health, then readiness: Defender absent sets every readiness field false without failing or
// running anything; otherwise installed, licensed and full disk access come from the health report,
// and each extension counts as installed only when it is also ready (endpoint security) or enabled
// (network).
Result<void> GetReadinessAndHealth(ReadinessStatus& readiness, HealthStatus& health,
                                   command::Runner& runner = command::systemRunner());

// The configuration file (its first 8 MiB) as a JSON object; read without a signature check. A
// parse failure quotes at most the first 4,096 bytes of the file.
Result<void> GetConfig(Config& config);

}  // namespace tarvelon::vlib::mdatp
