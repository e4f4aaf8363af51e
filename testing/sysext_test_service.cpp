#include "testing/sysext_test_service.h"

#include <grpcpp/generic/generic_stub.h>

#include <future>
#include <stdexcept>

#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::testing {

std::string_view sysextServiceName() { return "tarvelon.agent.darwin.v1.SysextService"; }

std::string sysextMethodPath(std::string_view method) {
    return "/" + std::string(sysextServiceName()) + "/" + std::string(method);
}

const std::vector<std::string>& sysextMethodNames() {
    static const std::vector<std::string> names{"CheckSysextStatus", "InstallSysext", "UninstallSysext",
                                                "IsolateHost",       "ReleaseHost",   "PreauthorizeNetworkFilter",
                                                "EnableEDR",         "DisableEDR",    "PrepareForUninstall",
                                                "GetHostnameInfo",   "UnmountVolume"};
    return names;
}

std::string daemonSocketPath() {
    return platform::foundation::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock");
}

std::string unixTarget(const std::string& socketPath) { return "unix:" + socketPath; }

std::shared_ptr<grpc::Channel> unixChannel(const std::string& socketPath) {
    return grpc::CreateChannel(unixTarget(socketPath), grpc::InsecureChannelCredentials());
}

RawCallResult rawUnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                           std::string_view request) {
    grpc::GenericStub stub(channel);
    grpc::Slice slice(request.data(), request.size());
    grpc::ByteBuffer requestBuffer(&slice, 1);
    grpc::ByteBuffer replyBuffer;
    grpc::ClientContext context;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &requestBuffer, &replyBuffer,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    RawCallResult result{done.get_future().get(), {}};
    if (result.status.ok()) {
        std::vector<grpc::Slice> slices;
        if (replyBuffer.Valid() && replyBuffer.Dump(&slices).ok()) {
            for (const grpc::Slice& part : slices) {
                result.reply.append(reinterpret_cast<const char*>(part.begin()), part.size());
            }
        }
    }
    return result;
}

GrpcTestServer::GrpcTestServer(grpc::Service& service, std::string socketPath) : socketPath_(std::move(socketPath)) {
    platform::foundation::createDirectories(platform::foundation::parentPath(socketPath_));
    grpc::ServerBuilder builder;
    builder.AddListeningPort(unixTarget(socketPath_), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("cannot serve gRPC on " + socketPath_);
}

GrpcTestServer::~GrpcTestServer() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
}

RecordingSysextService::~RecordingSysextService() { release(); }

void RecordingSysextService::setReply(const std::string& method, const google::protobuf::Message& reply) {
    std::lock_guard lock(mutex_);
    replies_[method] = reply.SerializeAsString();
}

void RecordingSysextService::setStatus(const std::string& method, grpc::Status status) {
    std::lock_guard lock(mutex_);
    statuses_[method] = std::move(status);
}

void RecordingSysextService::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void RecordingSysextService::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

bool RecordingSysextService::waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

std::vector<RecordingSysextService::Call> RecordingSysextService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

grpc::Status RecordingSysextService::answer(const std::string& method, const grpc::ServerContext& context,
                                            const google::protobuf::Message& request,
                                            google::protobuf::Message& reply) {
    const bool hasDeadline = context.deadline() != std::chrono::system_clock::time_point::max();
    std::unique_lock lock(mutex_);
    calls_.push_back({method, request.SerializeAsString(), hasDeadline});
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (auto status = statuses_.find(method); status != statuses_.end()) return status->second;
    if (auto stored = replies_.find(method); stored != replies_.end() && !reply.ParseFromString(stored->second)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "stored reply does not parse");
    }
    return grpc::Status::OK;
}

#define TARVELON_RECORDING_METHOD(Method)                                                                              \
    grpc::Status RecordingSysextService::Method(                                                                       \
        grpc::ServerContext* context, const sysext_v1::Method##Request* request, sysext_v1::Method##Response* reply) { \
        return answer(#Method, *context, *request, *reply);                                                            \
    }

TARVELON_RECORDING_METHOD(CheckSysextStatus)
TARVELON_RECORDING_METHOD(InstallSysext)
TARVELON_RECORDING_METHOD(UninstallSysext)
TARVELON_RECORDING_METHOD(IsolateHost)
TARVELON_RECORDING_METHOD(ReleaseHost)
TARVELON_RECORDING_METHOD(PreauthorizeNetworkFilter)
TARVELON_RECORDING_METHOD(EnableEDR)
TARVELON_RECORDING_METHOD(DisableEDR)
TARVELON_RECORDING_METHOD(PrepareForUninstall)
TARVELON_RECORDING_METHOD(GetHostnameInfo)
TARVELON_RECORDING_METHOD(UnmountVolume)

#undef TARVELON_RECORDING_METHOD

}  // namespace tarvelon::testing
