#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/coding.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/route.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::platform::xpc {

// Sends requests to one service, each over a connection of its own, and waits for each reply.
// Calls may run concurrently from several threads. Every failure is thrown as XPCError:
// connectionInvalid when no service answers, peerRejected when either end refuses the other,
// routeNotRegistered / routeMismatch when the server has no such route, handlerError when its
// handler failed, decodingError when a message or reply does not decode, connectionInterrupted
// when the connection breaks before the reply.
class Client {
public:
    // A Mach service; the server's code must satisfy `serverRequirement`, which must not be null.
    static Client forMachService(std::string name, std::shared_ptr<const PeerRequirement> serverRequirement);
    // An XPC service bundle, started from its executable when its socket does not answer. Its
    // socket folder is reachable by its owner only, which stands in for the platform's rule that
    // only the enclosing application reaches the service.
    static Client forXPCService(const foundation::Bundle& serviceBundle);

    template <class R>
    R send(const Route<void, R>& route) const {
        return decodeReply<R>(exchange(route.descriptor(), nullptr));
    }

    template <class M, class R>
    R send(const Route<M, R>& route, const M& message) const {
        foundation::Value encoded;
        try {
            encoded = foundation::encodeValue(message);
        } catch (const std::exception& error) {
            throw XPCError(XPCErrorKind::encodingError, std::string("message: ") + error.what());
        }
        return decodeReply<R>(exchange(route.descriptor(), &encoded));
    }

    // One request and its response: the reply value (null for a route without reply).
    foundation::Value exchange(const RouteDescriptor& route, const foundation::Value* message) const;

    const std::string& socketPath() const { return socketPath_; }

    // How long a call waits for the server to admit its request and to acknowledge it once sent
    // (not for the reply: a handler may take as long as it needs). Past it the call fails with
    // connectionInterrupted.
    static constexpr std::chrono::milliseconds kDefaultAcknowledgementTimeout{30'000};
    void setAcknowledgementTimeout(std::chrono::milliseconds timeout) { acknowledgementTimeout_ = timeout; }
    std::chrono::milliseconds acknowledgementTimeout() const { return acknowledgementTimeout_; }
    // The launcher of an XPC service's executable; null for a Mach service.
    const std::shared_ptr<const ServiceLauncher>& launcher() const { return launcher_; }

private:
    Client(std::string socketPath, std::shared_ptr<const PeerRequirement> serverRequirement,
           std::shared_ptr<const ServiceLauncher> launcher);

    // A connection to the service, started first when it is an XPC service that is not running.
    TransportResult<FileDescriptor> connect() const;

    template <class R>
    static R decodeReply(const foundation::Value& reply) {
        if constexpr (!std::is_void_v<R>) {
            try {
                return foundation::decodeValue<R>(reply);
            } catch (const std::exception& error) {
                throw XPCError(XPCErrorKind::decodingError, std::string("reply: ") + error.what());
            }
        }
    }

    std::string socketPath_;
    std::shared_ptr<const PeerRequirement> serverRequirement_;
    std::shared_ptr<const ServiceLauncher> launcher_;
    std::chrono::milliseconds acknowledgementTimeout_ = kDefaultAcknowledgementTimeout;
};

// The XPC service bundles in "<application>/Contents/XPCServices", hidden entries skipped, in name order.
std::vector<foundation::Bundle> xpcServiceBundles(const foundation::Bundle& application);

}  // namespace tarvelon::platform::xpc
