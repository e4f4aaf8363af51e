#pragma once

// gRPC support for tests of the daemon's SysextService: the socket under the test root, a server on
// it, a generic call that carries raw bytes, and a recording service.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarvelon/agent/darwin/v1/sysext_service.grpc.pb.h"

namespace tarvelon::testing {

namespace sysext_v1 = ::tarvelon::agent::darwin::v1;

// "tarvelon.agent.darwin.v1.SysextService".
std::string_view sysextServiceName();
// "/" + service name + "/" + method: the path of one of the service's methods.
std::string sysextMethodPath(std::string_view method);
// The eleven method names in the service's order.
const std::vector<std::string>& sysextMethodNames();

// The daemon socket under the current root folder, and the grpc++ target that dials it.
std::string daemonSocketPath();
std::string unixTarget(const std::string& socketPath);

// A plaintext grpc++ channel to a unix socket with grpc++'s default options.
std::shared_ptr<grpc::Channel> unixChannel(const std::string& socketPath);

// The outcome of one generic unary call: its status and, on OK, the reply's bytes.
struct RawCallResult {
    grpc::Status status;
    std::string reply;
};

// One unary call on any path with the request's bytes as given, through grpc++'s generic stub and a
// default ClientContext (no deadline).
RawCallResult rawUnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                           std::string_view request);

// A grpc++ server with one service on a unix socket (its folder created), served until destruction.
class GrpcTestServer {
public:
    explicit GrpcTestServer(grpc::Service& service, std::string socketPath = daemonSocketPath());
    ~GrpcTestServer();
    GrpcTestServer(const GrpcTestServer&) = delete;
    GrpcTestServer& operator=(const GrpcTestServer&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    std::shared_ptr<grpc::Channel> channel() const { return unixChannel(socketPath_); }

private:
    std::string socketPath_;
    std::unique_ptr<grpc::Server> server_;
};

// A SysextService that records each call (method and request bytes) in arrival order and answers
// with the reply set for its method (the empty message by default) or with a status set for it.
// While held, every handler waits for release after recording its call.
class RecordingSysextService final : public sysext_v1::SysextService::Service {
public:
    struct Call {
        std::string method;
        std::string request;
        bool hasDeadline = false;  // whether the client set a deadline for the call
    };

    ~RecordingSysextService() override;

    void setReply(const std::string& method, const google::protobuf::Message& reply);
    void setStatus(const std::string& method, grpc::Status status);

    void hold();
    void release();
    // Waits until at least `count` calls have been recorded; false when the time runs out.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    std::vector<Call> calls() const;

    grpc::Status CheckSysextStatus(grpc::ServerContext*, const sysext_v1::CheckSysextStatusRequest*,
                                   sysext_v1::CheckSysextStatusResponse*) override;
    grpc::Status InstallSysext(grpc::ServerContext*, const sysext_v1::InstallSysextRequest*,
                               sysext_v1::InstallSysextResponse*) override;
    grpc::Status UninstallSysext(grpc::ServerContext*, const sysext_v1::UninstallSysextRequest*,
                                 sysext_v1::UninstallSysextResponse*) override;
    grpc::Status IsolateHost(grpc::ServerContext*, const sysext_v1::IsolateHostRequest*,
                             sysext_v1::IsolateHostResponse*) override;
    grpc::Status ReleaseHost(grpc::ServerContext*, const sysext_v1::ReleaseHostRequest*,
                             sysext_v1::ReleaseHostResponse*) override;
    grpc::Status PreauthorizeNetworkFilter(grpc::ServerContext*, const sysext_v1::PreauthorizeNetworkFilterRequest*,
                                           sysext_v1::PreauthorizeNetworkFilterResponse*) override;
    grpc::Status EnableEDR(grpc::ServerContext*, const sysext_v1::EnableEDRRequest*,
                           sysext_v1::EnableEDRResponse*) override;
    grpc::Status DisableEDR(grpc::ServerContext*, const sysext_v1::DisableEDRRequest*,
                            sysext_v1::DisableEDRResponse*) override;
    grpc::Status PrepareForUninstall(grpc::ServerContext*, const sysext_v1::PrepareForUninstallRequest*,
                                     sysext_v1::PrepareForUninstallResponse*) override;
    grpc::Status GetHostnameInfo(grpc::ServerContext*, const sysext_v1::GetHostnameInfoRequest*,
                                 sysext_v1::GetHostnameInfoResponse*) override;
    grpc::Status UnmountVolume(grpc::ServerContext*, const sysext_v1::UnmountVolumeRequest*,
                               sysext_v1::UnmountVolumeResponse*) override;

private:
    grpc::Status answer(const std::string& method, const grpc::ServerContext& context,
                        const google::protobuf::Message& request, google::protobuf::Message& reply);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, grpc::Status> statuses_;
    bool held_ = false;
};

}  // namespace tarvelon::testing
