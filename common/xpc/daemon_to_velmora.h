#pragma once

// The three routes by which the daemon hands payloads to the uploader service and receives
// per-payload results and new configuration, with their messages and the uploader's error.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/config/edr_config.h"
#include "common/payloads/event_payload.h"
#include "common/xpc/message_coding.h"
#include "platform/foundation/bundle.h"
#include "platform/xpc/client.h"
#include "platform/xpc/route.h"

namespace tarvelon::common {

// The uploader's failure report. Its description is what every log line or report shows:
// "Portal sync failed: <wrapped>", "Event upload failed: ...", "Downloading label rules failed: ...".
class VelmoraError : public std::exception {
public:
    enum class Operation { sync, uploadToS3, downloadLabelRules };

    VelmoraError(Operation operation, std::string wrappedErrorDescription);

    Operation operation() const { return operation_; }
    const std::string& wrappedErrorDescription() const { return wrappedErrorDescription_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const VelmoraError& a, const VelmoraError& b) {
        return a.operation_ == b.operation_ && a.wrappedErrorDescription_ == b.wrappedErrorDescription_;
    }

private:
    Operation operation_;
    std::string wrappedErrorDescription_;
    std::string description_;
};

// "sync", "uploadToS3", "downloadLabelRules".
std::string_view text(VelmoraError::Operation operation);

namespace DaemonToVelmora {

namespace EDR {

struct UploadEventsRequest {
    // The payloads the extension's store handed out for this cycle, oldest first.
    std::vector<EventPayload> payloads;
    // The beacon's working configuration.
    EDRConfig config;

    static constexpr std::string_view xpcTypeName = "UploadEventsRequest";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("payloads", &UploadEventsRequest::payloads),
                          field("config", &UploadEventsRequest::config)};
    }
    friend bool operator==(const UploadEventsRequest&, const UploadEventsRequest&) = default;
};

struct FetchConfigRequest {
    // The configVersion of the configuration file this start of monitoring reads; "0" without one.
    std::string existingConfigVersion;
    bool usingLocalLabelRules = false;

    static constexpr std::string_view xpcTypeName = "FetchConfigRequest";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("existingConfigVersion", &FetchConfigRequest::existingConfigVersion),
                          field("usingLocalLabelRules", &FetchConfigRequest::usingLocalLabelRules)};
    }
    friend bool operator==(const FetchConfigRequest&, const FetchConfigRequest&) = default;
};

// The reply of "edr_uploadEventsToServer" and "edr_fetchConfig".
class UploadEventsResult {
public:
    struct SyncCompleted {
        // Absent when the new configuration was dropped (its label rule sets could not be brought up to date).
        std::optional<EDRConfig> configFromServer;
        UploadResults uploadResults;
        friend bool operator==(const SyncCompleted&, const SyncCompleted&) = default;
    };
    struct SyncFailed {
        VelmoraError error;
        friend bool operator==(const SyncFailed&, const SyncFailed&) = default;
    };
    using Case = std::variant<SyncCompleted, SyncFailed>;

    UploadEventsResult(Case value) : value_(std::move(value)) {}
    static UploadEventsResult syncCompleted(std::optional<EDRConfig> configFromServer, UploadResults uploadResults) {
        return UploadEventsResult(SyncCompleted{std::move(configFromServer), std::move(uploadResults)});
    }
    static UploadEventsResult syncFailed(VelmoraError error) {
        return UploadEventsResult(SyncFailed{std::move(error)});
    }

    const Case& value() const { return value_; }

    static constexpr std::string_view xpcTypeName = "UploadEventsResult";
    friend bool operator==(const UploadEventsResult&, const UploadEventsResult&) = default;

private:
    Case value_;
};

}  // namespace EDR

namespace SIEM {

struct UploadEventsRequest {
    // The pending payloads of the daemon's SIEM payload store, in the store's order.
    std::vector<EventPayload> payloads;
    EDRConfig edrConfig;

    static constexpr std::string_view xpcTypeName = "UploadEventsRequest";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("payloads", &UploadEventsRequest::payloads),
                          field("edrConfig", &UploadEventsRequest::edrConfig)};
    }
    friend bool operator==(const UploadEventsRequest&, const UploadEventsRequest&) = default;
};

// The reply of "siem_uploadEventsToServer".
class UploadEventsResult {
public:
    struct SyncCompleted {
        UploadResults uploadResults;
        friend bool operator==(const SyncCompleted&, const SyncCompleted&) = default;
    };
    struct SyncFailed {
        VelmoraError error;
        friend bool operator==(const SyncFailed&, const SyncFailed&) = default;
    };
    using Case = std::variant<SyncCompleted, SyncFailed>;

    UploadEventsResult(Case value) : value_(std::move(value)) {}
    static UploadEventsResult syncCompleted(UploadResults uploadResults) {
        return UploadEventsResult(SyncCompleted{std::move(uploadResults)});
    }
    static UploadEventsResult syncFailed(VelmoraError error) {
        return UploadEventsResult(SyncFailed{std::move(error)});
    }

    const Case& value() const { return value_; }

    static constexpr std::string_view xpcTypeName = "UploadEventsResult";
    friend bool operator==(const UploadEventsResult&, const UploadEventsResult&) = default;

private:
    Case value_;
};

}  // namespace SIEM

using platform::xpc::Route;

// "edr_uploadEventsToServer", sent by the events beacon once per sync cycle.
const Route<EDR::UploadEventsRequest, EDR::UploadEventsResult>& edrUploadEventsToServer();
// "edr_fetchConfig", sent when EDR monitoring starts, before the beacon starts.
const Route<EDR::FetchConfigRequest, EDR::UploadEventsResult>& edrFetchConfig();
// "siem_uploadEventsToServer", sent by the SIEM logger once per upload cycle.
const Route<SIEM::UploadEventsRequest, SIEM::UploadEventsResult>& siemUploadEventsToServer();

// The uploader's bundle identifier.
inline constexpr std::string_view velmoraBundleIdentifier = "com.tarvelon.Velmora";

// Thrown by `makeVelmoraClient` when the application bundle lacks the uploader service.
class VelmoraServiceMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A new client of the uploader service in "<application>/Contents/XPCServices", started on demand.
// Throws VelmoraServiceMissing, whose message names the missing service and lists the bundle
// identifiers of the XPC services the bundle does hold, one per line.
platform::xpc::Client makeVelmoraClient(const platform::foundation::Bundle& application);

}  // namespace DaemonToVelmora

// A new client of the uploader service per call. An application bundle without the service is a
// broken installation: the process stops at once with the message of VelmoraServiceMissing.
platform::xpc::Client velmoraService(
    const platform::foundation::Bundle& application = platform::foundation::Bundle::main());

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

// {"operation": "sync" | "uploadToS3" | "downloadLabelRules", "wrappedErrorDescription": text}.
template <>
struct Codable<common::VelmoraError> {
    static common::VelmoraError decode(const Decoder& decoder);
    static Value encode(const common::VelmoraError& error);
};

// {"syncCompleted": {"configFromServer"?, "uploadResults"}} or {"syncFailed": {"error"}}.
template <>
struct Codable<common::DaemonToVelmora::EDR::UploadEventsResult> {
    static common::DaemonToVelmora::EDR::UploadEventsResult decode(const Decoder& decoder);
    static Value encode(const common::DaemonToVelmora::EDR::UploadEventsResult& result);
};

// {"syncCompleted": {"uploadResults"}} or {"syncFailed": {"error"}}.
template <>
struct Codable<common::DaemonToVelmora::SIEM::UploadEventsResult> {
    static common::DaemonToVelmora::SIEM::UploadEventsResult decode(const Decoder& decoder);
    static Value encode(const common::DaemonToVelmora::SIEM::UploadEventsResult& result);
};

}  // namespace tarvelon::platform::foundation
