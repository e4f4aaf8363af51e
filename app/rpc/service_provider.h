#pragma once

// The daemon's side of SysextService, the one gRPC service it serves on its socket.

#include <grpcpp/grpcpp.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/extension/extension_request_handler.h"
#include "app/rpc/background_tasks.h"
#include "app/rpc/connectivity_probes.h"
#include "app/support/clock.h"
#include "common/config/filter_configuration.h"
#include "common/config/network_filter_settings.h"
#include "common/xpc/daemon_to_extension.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/typed_error.h"
#include "platform/foundation/utf8.h"
#include "platform/oslog/logger.h"
#include "tarvelon/agent/darwin/v1/sysext_service.grpc.pb.h"

namespace tarvelon::app {

namespace sysext_v1 = ::tarvelon::agent::darwin::v1;

class EventsBeacon;

// The pair of probe results of a host-isolation status.
// The daemon's implementation of SysextService. grpc++ dispatches every call by the exact,
// case-sensitive method name of its path to the override of that method; any other name ends with
// UNIMPLEMENTED (12), and so does every method not overridden yet: the handlers arrive one by one.
// A request that does not decode as its method's message fails before any override runs.
//
// Each override forwards to its handler through `forwardToHandler` and adds nothing of its own.
// Calls run concurrently on grpc++'s threads and all of them share the one provider, whose
// collaborators are fixed at construction; shared state lives in them (the filter settings store,
// the filter configuration, the system's extension state).
class ServiceProvider : public sysext_v1::SysextService::Service {
public:
    // Raised by the start of event monitoring when the uploader returns no configuration.
    enum class Errors { noAvailableEDRConfig };
    using ErrorsFailure = platform::foundation::UndescribedError<Errors>;
    static ErrorsFailure error(Errors value);

    // Raised by IsolateHost for an empty rule list; its description text is "rulesAreEmpty".
    enum class IsolationError { rulesAreEmpty };
    using IsolationFailure = platform::foundation::UndescribedError<IsolationError>;
    static IsolationFailure error(IsolationError value);

    struct Collaborators {
        std::shared_ptr<common::Settings> settings;
        std::shared_ptr<common::FilterConfiguration> filterConfiguration;
        // A fresh client of the system extension for each message. Throws XPCError when none can
        // be made (connectionInvalid: no extension bundle or Mach service name in the application;
        // requirementUnavailable: the daemon has no team identifier); handlers then report the
        // failure like an unreachable extension.
        std::function<common::ExtensionConnection()> extensionConnection;
        std::shared_ptr<const ExtensionRequestHandler> extensionRequests;
        std::shared_ptr<const ConnectivityProbe> connectivityTest;
        std::shared_ptr<const DNSProbe> dnsTest;
        ProbeTargets probeTargets;
        // The daemon's one events beacon: monitoring is on while it holds a loop task.
        std::shared_ptr<EventsBeacon> eventsBeacon;
        // A new client of the uploader service for each request.
        std::function<platform::xpc::Client()> velmoraClient;
        // What background retries and polls wait on.
        std::shared_ptr<const Clock> clock;
        // The system extension the application bundle carries; none in a broken installation.
        std::function<std::optional<platform::foundation::Bundle>()> systemExtensionBundle;

        // The daemon's own: the process's settings store and filter configuration, the extension
        // inside the main bundle, the system probes with the installed targets, the uploader inside
        // the main bundle, the monotonic clock.
        static Collaborators forDaemon(std::shared_ptr<const ExtensionRequestHandler> extensionRequests,
                                       std::shared_ptr<EventsBeacon> eventsBeacon);
    };

    explicit ServiceProvider(Collaborators collaborators);
    // Stops and waits for the background work the handlers started.
    ~ServiceProvider() override;

    // The logger of every handler: subsystem "com.tarvelon.app", category "grpc-server".
    static const platform::oslog::Logger& logger();

    grpc::Status IsolateHost(grpc::ServerContext*, const sysext_v1::IsolateHostRequest* request,
                             sysext_v1::IsolateHostResponse* response) override;
    grpc::Status ReleaseHost(grpc::ServerContext*, const sysext_v1::ReleaseHostRequest* request,
                             sysext_v1::ReleaseHostResponse* response) override;
    grpc::Status PreauthorizeNetworkFilter(grpc::ServerContext*,
                                           const sysext_v1::PreauthorizeNetworkFilterRequest* request,
                                           sysext_v1::PreauthorizeNetworkFilterResponse* response) override;

    sysext_v1::IsolateHostResponse isolateHost(const sysext_v1::IsolateHostRequest& request);
    sysext_v1::ReleaseHostResponse releaseHost(const sysext_v1::ReleaseHostRequest& request);
    // Throws the extension query's failure.
    sysext_v1::PreauthorizeNetworkFilterResponse preauthorizeNetworkFilter(
        const sysext_v1::PreauthorizeNetworkFilterRequest& request);

    // Enables the content filter, which makes the system ask the user to approve it, and records the
    // outcome in the settings store: approved (also when it was enabled already) or failed. Throws
    // the filter manager's failure; a failure to load its preferences changes nothing.
    void preauthorizeNetworkFilter();

    // The containment state, the stored rules and the two probe results; never fails.
    sysext_v1::HostIsolationStatus currentHostIsolationStatus() const;
    // Both probes at once, each bounded by `timeout` seconds; a probe that has not answered by then
    // (plus a short grace) counts as false.
    ConnectivityStatus connectivityStatus(ProbeTimeout timeout) const;

    grpc::Status CheckSysextStatus(grpc::ServerContext*, const sysext_v1::CheckSysextStatusRequest* request,
                                   sysext_v1::CheckSysextStatusResponse* response) override;
    grpc::Status InstallSysext(grpc::ServerContext*, const sysext_v1::InstallSysextRequest* request,
                               sysext_v1::InstallSysextResponse* response) override;
    grpc::Status UninstallSysext(grpc::ServerContext*, const sysext_v1::UninstallSysextRequest* request,
                                 sysext_v1::UninstallSysextResponse* response) override;

    // The extension's state as the system and the extension report it; the request is not read.
    sysext_v1::CheckSysextStatusResponse checkSysextStatus(const sysext_v1::CheckSysextStatusRequest& request);
    // Installs the embedded extension, or updates an approved copy of another version. A fresh
    // install preauthorises the filter in the background once the extension is approved (for one
    // that awaits approval only when the request asks for it).
    sysext_v1::InstallSysextResponse installSysext(const sysext_v1::InstallSysextRequest& request);
    sysext_v1::UninstallSysextResponse uninstallSysext(const sysext_v1::UninstallSysextRequest& request);

    grpc::Status EnableEDR(grpc::ServerContext*, const sysext_v1::EnableEDRRequest* request,
                           sysext_v1::EnableEDRResponse* response) override;
    grpc::Status DisableEDR(grpc::ServerContext*, const sysext_v1::DisableEDRRequest* request,
                            sysext_v1::DisableEDRResponse* response) override;

    // The request's fields are not read: monitoring always starts with the portal's configuration
    // and no local rules.
    sysext_v1::EnableEDRResponse enableEDR(const sysext_v1::EnableEDRRequest& request);
    sysext_v1::DisableEDRResponse disableEDR(const sysext_v1::DisableEDRRequest& request);

    // Reads the local rules (when paths are given), fetches the configuration through the uploader
    // and starts the events beacon with it. Throws the failure of any step.
    void startEDR(const std::optional<std::string>& configPath, const std::vector<std::string>& tagsPaths);
    // Asks the uploader for the portal's configuration, merged with the local configuration file
    // when one is named; local rules, when given, replace its local label rules. Throws the file's,
    // the XPC call's or the uploader's failure, or noAvailableEDRConfig when the uploader has none.
    common::EDRConfig fetchConfig(const std::optional<std::string>& configPath,
                                  const std::optional<common::LabelRuleStore>& localLabelRules);
    // When EDRConfig.plist exists, starts monitoring in the background, retrying every 60 seconds
    // until a start succeeds or DisableEDR arrives. Returns at once.
    void restartEDRIfPreviouslyEnabled();
    // The description of a failure as replies and log lines show it; errors without a text of their
    // own give the platform's generic text.
    static std::string failureDescription(const std::exception& failure);

    grpc::Status PrepareForUninstall(grpc::ServerContext*, const sysext_v1::PrepareForUninstallRequest* request,
                                     sysext_v1::PrepareForUninstallResponse* response) override;
    grpc::Status GetHostnameInfo(grpc::ServerContext*, const sysext_v1::GetHostnameInfoRequest* request,
                                 sysext_v1::GetHostnameInfoResponse* response) override;
    grpc::Status UnmountVolume(grpc::ServerContext*, const sysext_v1::UnmountVolumeRequest* request,
                               sysext_v1::UnmountVolumeResponse* response) override;

    // Turns tamper protection off in an installed, enabled extension through a fresh connection.
    // Throws the extension query's failure.
    sysext_v1::PrepareForUninstallResponse prepareForUninstall(const sysext_v1::PrepareForUninstallRequest& request);
    // The computer and local host names; `error` holds one line per failed query, empty when none.
    sysext_v1::GetHostnameInfoResponse getHostnameInfo(const sysext_v1::GetHostnameInfoRequest& request);
    // Unmounts and ejects the disk image behind the volume with a remediator of its own. The path is
    // only looked up through Disk Arbitration.
    sysext_v1::UnmountVolumeResponse unmountVolume(const sysext_v1::UnmountVolumeRequest& request);

    // For tests: waits for the background work started so far.
    void waitForBackgroundTasks() { backgroundTasks_.waitForAll(); }

protected:
    const Collaborators& collaborators() const { return collaborators_; }
    BackgroundTasks& backgroundTasks() { return backgroundTasks_; }

private:
    // Sends hostIsolationCommandChanged through a fresh client; throws its failure.
    void announceHostIsolationCommand() const;
    // `startEDR` for the start-up retries: does not start the beacon once `stop` is requested.
    // False when it stopped.
    bool startEDR(const std::optional<std::string>& configPath, const std::vector<std::string>& tagsPaths,
                  const std::stop_token* stop);
    std::optional<platform::foundation::Bundle> systemExtensionBundle() const;
    // Starts the approval poller unless one runs; a running one then looks again before it ends.
    void startPreauthorizationPoller();
    // Polls every 5 seconds until the extension is approved (then preauthorises the filter once),
    // disappears, cannot be queried, or `stop` is requested.
    void preauthorizeWhenApproved(std::stop_token stop);

    const Collaborators collaborators_;
    // Guards restartStop_; the start-up task also holds it while it tests its stop request and starts
    // the beacon, so that a DisableEDR either stops it first or finds the loop it started.
    std::mutex edrStartMutex_;
    std::stop_source restartStop_{std::nostopstate};
    // Guards pollerRunning_ and pollerRecheck_: at most one approval poller per provider.
    std::mutex pollerMutex_;
    bool pollerRunning_ = false;
    bool pollerRecheck_ = false;
    // Last, so that its tasks end before the collaborators they use go away.
    BackgroundTasks backgroundTasks_;
};

// Runs one handler for a call and hands its outcome to grpc++: the reply with OK, or, when the
// handler fails, a non-OK status (UNKNOWN) that carries the failure's description, and no reply.
// Replaces the bytes that are not UTF-8 in every text of the message (nested ones included) by
// U+FFFD, as the JSON writer does: proto3 texts must be UTF-8, and a failure's text may quote a
// request's own bytes.
void makeTextsUTF8(google::protobuf::Message& message);

// Domain failures belong in the reply's `error` field; only the handlers whose query of the
// extension's state can fail end a call this way. No logging, time limit or other translation;
// only the texts are made UTF-8.
template <class Response, class Handler>
grpc::Status forwardToHandler(Response* response, Handler&& handler) {
    try {
        *response = std::forward<Handler>(handler)();
        makeTextsUTF8(*response);
        return grpc::Status::OK;
    } catch (const std::exception& failure) {
        return grpc::Status(grpc::StatusCode::UNKNOWN, platform::foundation::replacingInvalidUTF8(failure.what()));
    }
}

}  // namespace tarvelon::app
