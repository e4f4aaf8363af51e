#include "agent/macos/sysex/client.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "tarvelon/agent/darwin/v1/sysext_service.grpc.pb.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/log/log.h"

namespace tarvelon::agent::sysex {
namespace {

using gostd::Error;
using gostd::ErrorKind;
using gostd::Result;
using gostd::Unexpected;

constexpr const char* kCategory = "sysex error";
constexpr const char* kComponent = "sysex";

// The name Go's gRPC gives a status code in its error texts.
std::string codeName(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK:
            return "OK";
        case grpc::StatusCode::CANCELLED:
            return "Canceled";
        case grpc::StatusCode::UNKNOWN:
            return "Unknown";
        case grpc::StatusCode::INVALID_ARGUMENT:
            return "InvalidArgument";
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return "DeadlineExceeded";
        case grpc::StatusCode::NOT_FOUND:
            return "NotFound";
        case grpc::StatusCode::ALREADY_EXISTS:
            return "AlreadyExists";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "PermissionDenied";
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return "ResourceExhausted";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "FailedPrecondition";
        case grpc::StatusCode::ABORTED:
            return "Aborted";
        case grpc::StatusCode::OUT_OF_RANGE:
            return "OutOfRange";
        case grpc::StatusCode::UNIMPLEMENTED:
            return "Unimplemented";
        case grpc::StatusCode::INTERNAL:
            return "Internal";
        case grpc::StatusCode::UNAVAILABLE:
            return "Unavailable";
        case grpc::StatusCode::DATA_LOSS:
            return "DataLoss";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "Unauthenticated";
        default:
            return "Code(" + std::to_string(static_cast<int>(code)) + ")";
    }
}

// "rpc error: code = Unavailable desc = ...", as the agent's logs and reports have always read.
Error statusError(const grpc::Status& status) {
    ErrorKind kind = ErrorKind::other;
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) kind = ErrorKind::timeout;
    if (status.error_code() == grpc::StatusCode::CANCELLED) kind = ErrorKind::canceled;
    return Error("rpc error: code = " + codeName(status.error_code()) + " desc = " + status.error_message(), kind);
}

const Error& closedError() {
    static const Error error("rpc error: code = Canceled desc = grpc: the client connection is closing",
                             ErrorKind::canceled);
    return error;
}

void reportUnexpectedStatus(int status, const std::optional<std::string>& error) {
    if (status != v1::SYSEXT_STATUS_ERROR) return;
    vlib::bugsnag::Error(kCategory, kComponent, gostd::Errorf("%w: %s", ErrUnexpectedStatus(), error.value_or("")));
}

class systemExtensionClient final : public SystemExtensionClient {
public:
    systemExtensionClient(std::unique_ptr<v1::SysextService::Stub> rpc, std::shared_ptr<grpc::Channel> conn)
        : rpc(std::move(rpc)), conn(std::move(conn)) {}

    std::optional<Error> Close() override {
        rpc.reset();
        conn.reset();
        return std::nullopt;
    }

    Result<v1::DisableEDRResponse> DisableEDR() override {
        return call(&v1::SysextService::Stub::DisableEDR, v1::DisableEDRRequest(), kLongDeadline, ErrDisableEDR());
    }

    Result<v1::EnableEDRResponse> EnableEDR() override {
        return call(&v1::SysextService::Stub::EnableEDR, v1::EnableEDRRequest(), kLongDeadline, ErrEnableEDR());
    }

    Result<v1::GetHostnameInfoResponse> GetHostnameInfo() override {
        return call(&v1::SysextService::Stub::GetHostnameInfo, v1::GetHostnameInfoRequest(), kShortDeadline,
                    ErrGetHostnameInfo());
    }

    SysextStatusResult GetSysextStatus() override {
        SysextStatusResult result;
        SysextStatus& record = result.status;
        record.ExtensionStatus = "unknown";
        record.NetworkFilterPreauthorizationStatus = "unknown";
        v1::CheckSysextStatusResponse reply;
        if (auto cause = invoke(&v1::SysextService::Stub::CheckSysextStatus, v1::CheckSysextStatusRequest(),
                                kShortDeadline, reply)) {
            record.ExtensionStatus = "error";
            record.ErrorMessage = cause->text();
            result.err = transportFailure(ErrGetSysextStatus(), *cause, true);
            return result;
        }
        reportUnexpectedStatus(reply.status(), reply.has_error() ? std::optional(reply.error()) : std::nullopt);
        record.ExtensionStatus = sysextStatusText(reply.status());
        if (record.ExtensionStatus == "error") record.ErrorMessage = reply.error();
        record.NetworkFilterPreauthorizationStatus =
            preauthorizationStatusText(reply.network_filter_preauthorization_status());
        record.Version = reply.version();
        record.BundleId = reply.bundle_id();
        record.FullDiskAccessEnabled = reply.full_disk_access_enabled();
        record.EdrEnabled = reply.edr_enabled();
        record.TamperProtectionEnabled = reply.tamper_protection_enabled();
        if (reply.has_host_isolation_status()) record.HostIsolationStatus = reply.host_isolation_status();
        return result;
    }

    Result<v1::InstallSysextResponse> InstallSysext(bool preauthorize) override {
        v1::InstallSysextRequest request;
        request.set_preauthorize_network_filter(preauthorize);
        auto reply = call(&v1::SysextService::Stub::InstallSysext, request, kLongDeadline, ErrInstallSysext());
        if (reply)
            reportUnexpectedStatus(reply->status(), reply->has_error() ? std::optional(reply->error()) : std::nullopt);
        return reply;
    }

    Result<v1::IsolateHostResponse> IsolateHost(const std::string& rules) override {
        v1::IsolateHostRequest request;
        request.set_rules(rules);
        return call(&v1::SysextService::Stub::IsolateHost, request, kLongDeadline, ErrIsolateHost());
    }

    Result<v1::PreauthorizeNetworkFilterResponse> PreauthorizeNetworkFilter() override {
        return call(&v1::SysextService::Stub::PreauthorizeNetworkFilter, v1::PreauthorizeNetworkFilterRequest(),
                    kShortDeadline, ErrPreauthorizeNetworkFilter());
    }

    Result<v1::PrepareForUninstallResponse> PrepareForUninstall() override {
        return call(&v1::SysextService::Stub::PrepareForUninstall, v1::PrepareForUninstallRequest(), kLongDeadline,
                    ErrPrepareForUninstall());
    }

    Result<v1::ReleaseHostResponse> ReleaseHost() override {
        return call(&v1::SysextService::Stub::ReleaseHost, v1::ReleaseHostRequest(), kLongDeadline, ErrReleaseHost());
    }

    Result<v1::UnmountVolumeResponse> UnmountVolume(const std::string& volumePath) override {
        v1::UnmountVolumeRequest request;
        request.set_volume_path(volumePath);
        v1::UnmountVolumeResponse reply;
        if (auto cause = invoke(&v1::SysextService::Stub::UnmountVolume, request, kLongDeadline, reply)) {
            return Unexpected(transportFailure(ErrUnmountVolume(), *cause, false));
        }
        return reply;
    }

private:
    template <class Request, class Reply>
    using Method = grpc::Status (v1::SysextService::Stub::*)(grpc::ClientContext*, const Request&, Reply*);

    // One unary call with a fresh deadline; the cause of a transport failure, else none.
    template <class Request, class Reply>
    std::optional<Error> invoke(Method<Request, Reply> method, const Request& request, std::chrono::seconds deadline,
                                Reply& reply) {
        if (!rpc) return closedError();
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + deadline);
        const grpc::Status status = ((*rpc).*method)(&context, request, &reply);
        if (status.ok()) return std::nullopt;
        return statusError(status);
    }

    template <class Request, class Reply>
    Result<Reply> call(Method<Request, Reply> method, const Request& request, std::chrono::seconds deadline,
                       const Error& value) {
        Reply reply;
        if (auto cause = invoke(method, request, deadline, reply)) {
            return Unexpected(transportFailure(value, *cause, true));
        }
        return reply;
    }

    static Error transportFailure(const Error& value, const Error& cause, bool report) {
        Error wrapped = gostd::Errorf("%w: %w", value, cause);
        if (report) {
            vlib::bugsnag::Error(kCategory, kComponent, wrapped);
        } else {
            vlib::log::Logger().Error().Str("category", kCategory).Err(wrapped).Msg(value.text());
        }
        return wrapped;
    }

    std::unique_ptr<v1::SysextService::Stub> rpc;
    std::shared_ptr<grpc::Channel> conn;
};

}  // namespace

#define TARVELON_SYSEX_ERROR(name, text) \
    const Error& name() {                \
        static const Error value(text);  \
        return value;                    \
    }
TARVELON_SYSEX_ERROR(ErrConnect, "failed to connect to gRPC")
TARVELON_SYSEX_ERROR(ErrUnexpectedStatus, "system extension call returned unexpected error")
TARVELON_SYSEX_ERROR(ErrGetSysextStatus, "failed to get System Extension Status")
TARVELON_SYSEX_ERROR(ErrInstallSysext, "failed to install System Extension")
TARVELON_SYSEX_ERROR(ErrIsolateHost, "failed to isolate host")
TARVELON_SYSEX_ERROR(ErrReleaseHost, "failed to release host")
TARVELON_SYSEX_ERROR(ErrPreauthorizeNetworkFilter, "failed to preauthorize network filter")
TARVELON_SYSEX_ERROR(ErrEnableEDR, "failed to enable EDR")
TARVELON_SYSEX_ERROR(ErrDisableEDR, "failed to disable EDR")
TARVELON_SYSEX_ERROR(ErrPrepareForUninstall, "failed to prepare for uninstall")
TARVELON_SYSEX_ERROR(ErrGetHostnameInfo, "failed to get hostname info from daemon")
TARVELON_SYSEX_ERROR(ErrUnmountVolume, "failed to unmount volume")
#undef TARVELON_SYSEX_ERROR

SysextStatusString sysextStatusText(int status) {
    switch (status) {
        case v1::SYSEXT_STATUS_NOT_INSTALLED:
            return "not_installed";
        case v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL:
            return "needs_user_approval";
        case v1::SYSEXT_STATUS_INSTALLED:
            return "installed";
        case v1::SYSEXT_STATUS_ERROR:
            return "error";
        default:
            return "unknown";
    }
}

std::string preauthorizationStatusText(int status) {
    switch (status) {
        case v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_NOT_GRANTED:
            return "not_granted";
        case v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_GRANTED:
            return "granted";
        case v1::NETWORK_FILTER_PREAUTHORIZATION_STATUS_ERROR:
            return "error";
        default:
            return "unknown";
    }
}

OptionalIsolationStatus::OptionalIsolationStatus(const v1::HostIsolationStatus& status)
    : status_(std::make_shared<const v1::HostIsolationStatus>(status)) {}

void OptionalIsolationStatus::emplace() { status_ = std::make_shared<const v1::HostIsolationStatus>(); }

bool OptionalIsolationStatus::operator==(const OptionalIsolationStatus& other) const {
    if (has_value() != other.has_value()) return false;
    return !has_value() || google::protobuf::util::MessageDifferencer::Equals(**this, *other);
}

bool SysextStatus::Equals(const SysextStatus* other) const {
    if (other == nullptr) return false;
    return ExtensionStatus == other->ExtensionStatus &&
           NetworkFilterPreauthorizationStatus == other->NetworkFilterPreauthorizationStatus &&
           FullDiskAccessEnabled == other->FullDiskAccessEnabled && EdrEnabled == other->EdrEnabled &&
           Version == other->Version;
}

struct DialSettings {
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    grpc::ChannelArguments arguments;
};

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials) {
    return [credentials = std::move(credentials)](DialSettings& settings) { settings.credentials = credentials; };
}

DialOption WithChannelArgument(std::string name, int value) {
    return [name = std::move(name), value](DialSettings& settings) { settings.arguments.SetInt(name, value); };
}

std::string daemonTarget() {
    return "unix:" +
           platform::foundation::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock");
}

Result<std::unique_ptr<SystemExtensionClient>> NewSystemExtensionClient(std::vector<DialOption> options) {
    DialSettings settings;
    // A connection of the client's own, closed with it: grpc++ would otherwise keep a shared
    // subchannel to the daemon alive beyond the operation.
    settings.arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (options.empty()) settings.credentials = grpc::InsecureChannelCredentials();
    for (const DialOption& option : options) option(settings);
    if (!settings.credentials) {
        return Unexpected(gostd::Errorf("%w: %w", ErrConnect(),
                                        Error("grpc: no transport security set (use "
                                              "grpc.WithTransportCredentials(insecure.NewCredentials()) explicitly "
                                              "or set credentials)")));
    }
    auto conn = grpc::CreateCustomChannel(daemonTarget(), settings.credentials, settings.arguments);
    if (!conn) return Unexpected(gostd::Errorf("%w: %w", ErrConnect(), Error("unable to create the channel")));
    auto rpc = v1::SysextService::NewStub(conn);
    return std::unique_ptr<SystemExtensionClient>(new systemExtensionClient(std::move(rpc), std::move(conn)));
}

}  // namespace tarvelon::agent::sysex
