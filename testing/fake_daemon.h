#pragma once

// A scriptable stand-in for the daemon's SysextService on the daemon socket of the current root
// (`daemonSocketPath()`): per method a reply, an `error` text in it, a delay before answering, or
// a status other than OK; or no server at all until `serve()` (and again after `shutdown()`).
// Every call's request is recorded as received.

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The messages and the gRPC server are named here, not included: a test that scripts a reply
// includes its message's header (sysext_service.pb.h), and none parses grpc++'s server or the
// generated service.
namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvelon::testing {

class GrpcTestServer;

class FakeDaemon {
public:
    struct Call {
        std::string method;
        std::string request;  // the request's bytes as received
    };

    // Serves at once unless `serving` is false.
    explicit FakeDaemon(bool serving = true);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    void serve();
    // Stops serving and removes the socket: calls then find no daemon.
    void shutdown();
    bool serving() const;

    // The reply of a method (its empty message until set).
    void setReply(const std::string& method, const google::protobuf::Message& reply);
    // Sets the `error` field of the method's reply (every reply type has one).
    void setError(const std::string& method, const std::string& text);
    void setDelay(const std::string& method, std::chrono::milliseconds delay);
    void setStatus(const std::string& method, grpc::Status status);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& method) const;
    // The last request of a method, decoded; none before its first call.
    template <class Request>
    std::optional<Request> lastRequest(const std::string& method) const {
        const auto recorded = calls(method);
        if (recorded.empty()) return std::nullopt;
        Request request;
        if (!request.ParseFromString(recorded.back().request)) return std::nullopt;
        return request;
    }
    // Waits until at least `count` calls have arrived; false when the time runs out.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    class Service;
    std::unique_ptr<Service> service_;
    std::unique_ptr<GrpcTestServer> server_;
};

}  // namespace tarvelon::testing
