#pragma once

// The agent's only channel to the privileged daemon: a gRPC client of its SysextService on the
// daemon's unix socket. Every user opens a client for one operation (one or a few calls), then
// closes it; each call carries a fresh deadline of its own. Failures of the daemon's own work come
// back in the replies' `error` fields and are left to the caller; a call fails only when the
// daemon cannot be reached or does not answer in time. Such failures are wrapped with the call's
// error value ("failed to enable EDR: <cause>", both found by `is`) and reported under
// "sysex error" / "sysex".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"

// The generated messages and the gRPC types are only named here: a file that reads a reply includes
// "tarvelon/agent/darwin/v1/sysext_service.pb.h", and only the client itself includes gRPC.
namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace tarvelon::agent::darwin::v1 {
class DisableEDRResponse;
class EnableEDRResponse;
class GetHostnameInfoResponse;
class HostIsolationStatus;
class InstallSysextResponse;
class IsolateHostResponse;
class PreauthorizeNetworkFilterResponse;
class PrepareForUninstallResponse;
class ReleaseHostResponse;
class UnmountVolumeResponse;
}  // namespace tarvelon::agent::darwin::v1

namespace tarvelon::agent::sysex {

namespace gostd = platform::gostd;
namespace v1 = ::tarvelon::agent::darwin::v1;

// Error values, created once and compared by identity.
const gostd::Error& ErrConnect();                    // "failed to connect to gRPC"
const gostd::Error& ErrUnexpectedStatus();           // "system extension call returned unexpected error"
const gostd::Error& ErrGetSysextStatus();            // "failed to get System Extension Status"
const gostd::Error& ErrInstallSysext();              // "failed to install System Extension"
const gostd::Error& ErrIsolateHost();                // "failed to isolate host"
const gostd::Error& ErrReleaseHost();                // "failed to release host"
const gostd::Error& ErrPreauthorizeNetworkFilter();  // "failed to preauthorize network filter"
const gostd::Error& ErrEnableEDR();                  // "failed to enable EDR"
const gostd::Error& ErrDisableEDR();                 // "failed to disable EDR"
const gostd::Error& ErrPrepareForUninstall();        // "failed to prepare for uninstall"
const gostd::Error& ErrGetHostnameInfo();            // "failed to get hostname info from daemon"
const gostd::Error& ErrUnmountVolume();              // "failed to unmount volume"

// The deadlines of the calls.
inline constexpr std::chrono::seconds kShortDeadline{15};  // status, preauthorisation, host names
inline constexpr std::chrono::seconds kLongDeadline{30};   // every other call

// The extension's state as a text: "unknown", "not_installed", "needs_user_approval",
// "installed", "error".
using SysextStatusString = std::string;

// The status reply's numbers as texts; numbers outside the tables are "unknown".
SysextStatusString sysextStatusText(int status);
std::string preauthorizationStatusText(int status);

// The isolation status of a status reply: none, or a message that never changes once set, so that
// copies share it.
class OptionalIsolationStatus {
public:
    OptionalIsolationStatus() = default;
    // Converts implicitly, as std::optional does.
    OptionalIsolationStatus(const v1::HostIsolationStatus& status);

    // Holds an empty message.
    void emplace();
    void reset() { status_.reset(); }
    bool has_value() const { return status_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const v1::HostIsolationStatus& operator*() const { return *status_; }
    const v1::HostIsolationStatus* operator->() const { return status_.get(); }

    // Both none, or equal messages field by field.
    bool operator==(const OptionalIsolationStatus& other) const;

private:
    std::shared_ptr<const v1::HostIsolationStatus> status_;
};

// The agent's view of the system extension (not the generated enumeration of the same name).
struct SysextStatus {
    SysextStatusString ExtensionStatus;
    std::string Version;
    std::string BundleId;
    std::string NetworkFilterPreauthorizationStatus;
    // As received; not serialised.
    OptionalIsolationStatus HostIsolationStatus;
    std::string ErrorMessage;
    bool FullDiskAccessEnabled = false;
    bool EdrEnabled = false;
    bool TamperProtectionEnabled = false;

    // Compares the state, the preauthorisation, the Full Disk Access and EDR flags and the version;
    // the bundle id, the error message, the isolation status and tamper protection do not count.
    // None equals only none.
    bool Equals(const SysextStatus* other) const;

    static constexpr auto jsonFields() {
        return vlib::json::fields(
            &SysextStatus::ExtensionStatus, "ext_status", &SysextStatus::Version, "ext_version",
            &SysextStatus::BundleId, "ext_bundle_id", &SysextStatus::NetworkFilterPreauthorizationStatus,
            "network_filter_preauthorization_status", &SysextStatus::ErrorMessage, "error_message",
            &SysextStatus::FullDiskAccessEnabled, "full_disk_access_enabled", &SysextStatus::EdrEnabled, "edr_enabled",
            &SysextStatus::TamperProtectionEnabled, "tamper_protection_enabled");
    }
};

// `GetSysextStatus`'s answer: the record is filled (state "error") also when the call failed.
struct SysextStatusResult {
    SysextStatus status;
    std::optional<gostd::Error> err;
};

class SystemExtensionClient {
public:
    virtual ~SystemExtensionClient() = default;
    // Closes the connection; calls after it fail.
    virtual std::optional<gostd::Error> Close() = 0;
    virtual gostd::Result<v1::DisableEDRResponse> DisableEDR() = 0;
    virtual gostd::Result<v1::EnableEDRResponse> EnableEDR() = 0;
    virtual gostd::Result<v1::GetHostnameInfoResponse> GetHostnameInfo() = 0;
    virtual SysextStatusResult GetSysextStatus() = 0;
    virtual gostd::Result<v1::InstallSysextResponse> InstallSysext(bool preauthorize) = 0;
    virtual gostd::Result<v1::IsolateHostResponse> IsolateHost(const std::string& rules) = 0;
    virtual gostd::Result<v1::PreauthorizeNetworkFilterResponse> PreauthorizeNetworkFilter() = 0;
    virtual gostd::Result<v1::PrepareForUninstallResponse> PrepareForUninstall() = 0;
    virtual gostd::Result<v1::ReleaseHostResponse> ReleaseHost() = 0;
    virtual gostd::Result<v1::UnmountVolumeResponse> UnmountVolume(const std::string& volumePath) = 0;
};

// What a client's connection is made with (client.cpp). Without options: plaintext. Options replace
// that default completely, so a list of options must name the transport credentials itself.
struct DialSettings;
using DialOption = std::function<void(DialSettings&)>;
DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials);
DialOption WithChannelArgument(std::string name, int value);

// "unix:" + the rooted daemon socket ("/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock").
std::string daemonTarget();

// Creates the connection without contacting the daemon (the first call connects). Fails only on
// an unusable option, wrapped with `ErrConnect()`; nothing is reported.
gostd::Result<std::unique_ptr<SystemExtensionClient>> NewSystemExtensionClient(std::vector<DialOption> options = {});

}  // namespace tarvelon::agent::sysex
