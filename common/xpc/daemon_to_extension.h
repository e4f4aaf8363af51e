#pragma once

// The ten routes by which the daemon drives the system extension, with their messages. The
// extension serves them on the Mach service named by its Info.plist; the daemon calls them through
// `ExtensionConnection`. Both ends admit only a peer signed by their own team.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/edr_config.h"
#include "common/config/siem_metrics.h"
#include "common/config/tamper_protection_status.h"
#include "common/payloads/event_payload.h"
#include "common/xpc/message_coding.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/typed_error.h"
#include "platform/foundation/url.h"
#include "platform/security/code_signing.h"
#include "platform/xpc/client.h"
#include "platform/xpc/route.h"
#include "platform/xpc/server.h"

namespace tarvelon::common {

// The outcome of one upload cycle, sent by the daemon after the cycle.
struct SyncResult {
    bool syncSucceeded = false;
    // Exactly the records "retrieveEventPayloads" returned for the cycle, in that order.
    std::vector<EventPayload> payloads;
    // One attempt per payload the uploader handled; absent (not empty) after a failed sync.
    std::optional<UploadResults> uploads;

    static constexpr std::string_view xpcTypeName = "SyncResult";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("syncSucceeded", &SyncResult::syncSucceeded), field("payloads", &SyncResult::payloads),
                          field("uploads", &SyncResult::uploads)};
    }
    friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// The request that starts an upload cycle.
struct RetrieveEventPayloadsRequest {
    // The configuration the daemon holds; the extension exports its queued events under it.
    EDRConfig config;
    // The daemon's SIEM counters at the time of the request, when it has any.
    std::optional<SIEMMetrics> logMetrics;

    static constexpr std::string_view xpcTypeName = "RetrieveEventPayloadsRequest";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("config", &RetrieveEventPayloadsRequest::config),
                          field("logMetrics", &RetrieveEventPayloadsRequest::logMetrics)};
    }
    friend bool operator==(const RetrieveEventPayloadsRequest&, const RetrieveEventPayloadsRequest&) = default;
};

// Why the extension could not adopt a configuration.
enum class UpdateConfigError {
    clientAlreadyExists,
    clientNotInitialized,
    internalError,
    invalidArguments,
    needsFullDiskAccess,
    needsEntitlement,
    notPrivileged,
    unableToSubscribe,
    unknown,
};
std::string_view caseName(UpdateConfigError error);
using UpdateConfigFailure = platform::foundation::TypedError<UpdateConfigError>;

// Why the extension could not dump its events.
enum class EventDumpError { monitoringNotActive, fileAlreadyExists, unableToWriteEvents };
std::string_view caseName(EventDumpError error);
using EventDumpFailure = platform::foundation::TypedError<EventDumpError>;

// The reply of "updateConfig": success, or failure carrying the error.
struct UpdateConfigResult {
    std::optional<UpdateConfigError> failure;  // none: success

    static UpdateConfigResult success() { return {}; }
    static UpdateConfigResult failed(UpdateConfigError error) { return {error}; }
    bool isSuccess() const { return !failure; }
    // Throws UpdateConfigFailure for a failure.
    void get() const;

    static constexpr std::string_view xpcTypeName = "UpdateConfigResult";
    friend bool operator==(const UpdateConfigResult&, const UpdateConfigResult&) = default;
};

// The reply of "dumpEvents": success, or failure carrying the error.
struct EventDumpResult {
    std::optional<EventDumpError> failure;  // none: success

    static EventDumpResult success() { return {}; }
    static EventDumpResult failed(EventDumpError error) { return {error}; }
    bool isSuccess() const { return !failure; }
    // Throws EventDumpFailure for a failure.
    void get() const;

    static constexpr std::string_view xpcTypeName = "EventDumpResult";
    friend bool operator==(const EventDumpResult&, const EventDumpResult&) = default;
};

namespace DaemonToExtension {

using platform::xpc::Route;

const Route<void, bool>& checkFullDiskAccess();
const Route<void, bool>& checkTamperProtection();
// An absent configuration means none: event monitoring stops.
const Route<std::optional<EDRConfig>, UpdateConfigResult>& updateConfig();
const Route<platform::foundation::URL, EventDumpResult>& dumpEvents();
const Route<TamperProtectionUserStatus, void>& setTamperProtectionUserStatus();
const Route<void, TamperProtectionStatus>& getTamperProtectionStatus();
const Route<bool, void>& setExtensionUpdateInProgress();
const Route<void, void>& hostIsolationCommandChanged();
const Route<RetrieveEventPayloadsRequest, std::vector<EventPayload>>& retrieveEventPayloads();
const Route<SyncResult, void>& recordSyncResult();

// The Mach service an extension bundle serves on: "NEMachServiceName" of the dictionary
// "NetworkExtension" in its Info.plist; none when absent or not a text.
std::optional<std::string> machServiceName(const platform::foundation::Bundle& extensionBundle);

// The extension bundle inside an application bundle: the first entry of
// "Contents/Library/SystemExtensions" in name order, hidden entries skipped; none when there is none.
std::optional<platform::foundation::Bundle> extensionBundle(const platform::foundation::Bundle& application);

// The extension's server: its Mach service from its own Info.plist, admitting only clients of this
// process's team. Throws XPCError(requirementUnavailable) without a team identifier and
// std::runtime_error when the Info.plist names no service; routes are registered on it before
// `start`.
std::unique_ptr<platform::xpc::Server> makeServer(
    const platform::foundation::Bundle& ownBundle = platform::foundation::Bundle::main(),
    const platform::security::CodeIdentityProvider& identities = platform::security::systemCodeIdentityProvider());

}  // namespace DaemonToExtension

// The daemon's side of the routes: one call per route, each over its own connection. Every call
// throws platform::xpc::XPCError when the extension is not reachable, refuses the daemon, is not of
// its team, or its handler fails; `updateConfig` and `dumpEvents` also turn a failure reply into a
// thrown UpdateConfigFailure or EventDumpFailure of the same case.
class ExtensionConnection {
public:
    explicit ExtensionConnection(platform::xpc::Client client) : client_(std::move(client)) {}

    // The extension inside the application bundle, required to be of this process's team. Throws
    // XPCError: connectionInvalid when the bundle holds no extension or it names no Mach service,
    // requirementUnavailable when this process has no team identifier.
    static ExtensionConnection forApplication(
        const platform::foundation::Bundle& application = platform::foundation::Bundle::main(),
        const platform::security::CodeIdentityProvider& identities = platform::security::systemCodeIdentityProvider());

    bool checkFullDiskAccess() const;
    bool checkTamperProtection() const;
    void updateConfig(const std::optional<EDRConfig>& config) const;
    void dumpEvents(const platform::foundation::URL& to) const;
    void setTamperProtectionUserStatus(TamperProtectionUserStatus status) const;
    TamperProtectionStatus getTamperProtectionStatus() const;
    void setExtensionUpdateInProgress(bool inProgress) const;
    void hostIsolationCommandChanged() const;
    std::vector<EventPayload> retrieveEventPayloads(const RetrieveEventPayloadsRequest& request) const;
    void recordSyncResult(const SyncResult& result) const;

    const platform::xpc::Client& client() const { return client_; }

private:
    platform::xpc::Client client_;
};

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

// The one-key form of the value-less errors: {"needsEntitlement": {}}.
template <>
struct Codable<common::UpdateConfigError> {
    static common::UpdateConfigError decode(const Decoder& decoder);
    static Value encode(common::UpdateConfigError error);
};
template <>
struct Codable<common::EventDumpError> {
    static common::EventDumpError decode(const Decoder& decoder);
    static Value encode(common::EventDumpError error);
};

// {"success": {}} or {"failure": {"error": <error>}}.
template <>
struct Codable<common::UpdateConfigResult> {
    static common::UpdateConfigResult decode(const Decoder& decoder);
    static Value encode(const common::UpdateConfigResult& result);
};
template <>
struct Codable<common::EventDumpResult> {
    static common::EventDumpResult decode(const Decoder& decoder);
    static Value encode(const common::EventDumpResult& result);
};

}  // namespace tarvelon::platform::foundation
