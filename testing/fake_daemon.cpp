#include "testing/fake_daemon.h"

#include <unistd.h>

#include "testing/sysext_test_service.h"

namespace tarvelon::testing {

namespace v1 = ::tarvelon::agent::darwin::v1;

class FakeDaemon::Service final : public v1::SysextService::Service {
public:
    ~Service() override {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }

    void setReply(const std::string& method, const google::protobuf::Message& reply) {
        std::lock_guard lock(mutex_);
        replies_[method] = reply.SerializeAsString();
    }
    void setError(const std::string& method, const std::string& text) {
        std::lock_guard lock(mutex_);
        errors_[method] = text;
    }
    void setDelay(const std::string& method, std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        delays_[method] = delay;
    }
    void setStatus(const std::string& method, grpc::Status status) {
        std::lock_guard lock(mutex_);
        statuses_[method] = std::move(status);
    }
    // Ends every delay at once (the server is going away).
    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        closing_ = false;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }

#define TARVELON_FAKE_METHOD(name)                                                                                  \
    grpc::Status name(grpc::ServerContext*, const v1::name##Request* request, v1::name##Response* reply) override { \
        return answer(#name, *request, *reply);                                                                     \
    }
    TARVELON_FAKE_METHOD(CheckSysextStatus)
    TARVELON_FAKE_METHOD(InstallSysext)
    TARVELON_FAKE_METHOD(UninstallSysext)
    TARVELON_FAKE_METHOD(IsolateHost)
    TARVELON_FAKE_METHOD(ReleaseHost)
    TARVELON_FAKE_METHOD(PreauthorizeNetworkFilter)
    TARVELON_FAKE_METHOD(EnableEDR)
    TARVELON_FAKE_METHOD(DisableEDR)
    TARVELON_FAKE_METHOD(PrepareForUninstall)
    TARVELON_FAKE_METHOD(GetHostnameInfo)
    TARVELON_FAKE_METHOD(UnmountVolume)
#undef TARVELON_FAKE_METHOD

private:
    grpc::Status answer(const std::string& method, const google::protobuf::Message& request,
                        google::protobuf::Message& reply) {
        std::unique_lock lock(mutex_);
        calls_.push_back(Call{method, request.SerializeAsString()});
        changed_.notify_all();
        if (const auto delay = delays_.find(method); delay != delays_.end()) {
            changed_.wait_for(lock, delay->second, [&] { return closing_; });
        }
        if (const auto status = statuses_.find(method); status != statuses_.end()) return status->second;
        if (const auto set = replies_.find(method); set != replies_.end()) reply.ParseFromString(set->second);
        if (const auto error = errors_.find(method); error != errors_.end()) {
            const auto* field = reply.GetDescriptor()->FindFieldByName("error");
            reply.GetReflection()->SetString(&reply, field, error->second);
        }
        return grpc::Status::OK;
    }

    mutable std::mutex mutex_;  // guards every field below
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, std::string> errors_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, grpc::Status> statuses_;
    bool closing_ = false;
};

FakeDaemon::FakeDaemon(bool serving) : service_(std::make_unique<Service>()) {
    if (serving) serve();
}

FakeDaemon::~FakeDaemon() { shutdown(); }

void FakeDaemon::serve() {
    if (server_) return;
    service_->open();
    server_ = std::make_unique<GrpcTestServer>(*service_);
}

void FakeDaemon::shutdown() {
    if (!server_) return;
    service_->close();
    const std::string path = server_->socketPath();
    server_.reset();
    ::unlink(path.c_str());
}

bool FakeDaemon::serving() const { return server_ != nullptr; }

void FakeDaemon::setReply(const std::string& method, const google::protobuf::Message& reply) {
    service_->setReply(method, reply);
}
void FakeDaemon::setError(const std::string& method, const std::string& text) { service_->setError(method, text); }
void FakeDaemon::setDelay(const std::string& method, std::chrono::milliseconds delay) {
    service_->setDelay(method, delay);
}
void FakeDaemon::setStatus(const std::string& method, grpc::Status status) {
    service_->setStatus(method, std::move(status));
}

std::vector<FakeDaemon::Call> FakeDaemon::calls() const { return service_->calls(); }

std::vector<FakeDaemon::Call> FakeDaemon::calls(const std::string& method) const {
    std::vector<Call> matching;
    for (Call& call : service_->calls()) {
        if (call.method == method) matching.push_back(std::move(call));
    }
    return matching;
}

bool FakeDaemon::waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
    return service_->waitForCalls(count, limit);
}

}  // namespace tarvelon::testing
