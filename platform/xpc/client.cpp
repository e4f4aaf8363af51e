#include "platform/xpc/client.h"

#include <optional>
#include <stdexcept>
#include <variant>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/xpc/peer_process.h"

namespace tarvelon::platform::xpc {

using foundation::Value;

Client::Client(std::string socketPath, std::shared_ptr<const PeerRequirement> serverRequirement,
               std::shared_ptr<const ServiceLauncher> launcher)
    : socketPath_(std::move(socketPath)),
      serverRequirement_(std::move(serverRequirement)),
      launcher_(std::move(launcher)) {}

Client Client::forMachService(std::string name, std::shared_ptr<const PeerRequirement> serverRequirement) {
    if (!serverRequirement) throw std::invalid_argument("A Mach service client needs a server requirement");
    return Client(machServiceSocketPath(name), std::move(serverRequirement), nullptr);
}

Client Client::forXPCService(const foundation::Bundle& serviceBundle) {
    const auto identifier = serviceBundle.bundleIdentifier();
    if (!identifier) {
        throw XPCError(XPCErrorKind::connectionInvalid,
                       "the XPC service bundle " + serviceBundle.bundlePath() + " has no bundle identifier");
    }
    std::shared_ptr<const ServiceLauncher> launcher;
    if (const auto executable = serviceBundle.executablePath()) {
        launcher = std::make_shared<ServiceLauncher>(*executable);
    }
    return Client(xpcServiceSocketPath(*identifier), nullptr, std::move(launcher));
}

TransportResult<FileDescriptor> Client::connect() const {
    return launcher_ ? launcher_->connect(socketPath_) : connectToSocket(socketPath_);
}

Value Client::exchange(const RouteDescriptor& route, const Value* message) const {
    auto socket = connect();
    if (!socket) throw xpcError(socket.error(), "message");

    if (serverRequirement_) {
        auto peer = peerCredentials(socket->get());
        std::optional<std::string> reason;
        if (peer) {
            // Judged on the program read through the server's own /proc folder, which stays open
            // for the next call to the same server.
            if (auto sighting = PeerProcess::of(peer->pid)) peer->executable = std::move(sighting->executable);
            reason = serverRequirement_->rejectionReason(*peer);
        } else {
            reason = peer.error().description;
        }
        if (reason) {
            throw XPCError(XPCErrorKind::peerRejected, "the server does not satisfy the requirement: " + *reason);
        }
    }

    const auto request = encodeRequest(route, message);
    if (!request) throw xpcError(request.error(), "message");
    if (request->size() > kMaximumFrameSize) {
        throw xpcError(TransportError{TransportError::Kind::frameTooLarge, TransportError::Direction::sending, ""},
                       "message");
    }
    // The server admits the request before it is sent and acknowledges it once read, within the
    // deadline: a server that accepts nothing (stopped, wedged) cannot hold the caller. How long the
    // handler then takes is not limited.
    const auto deadline = std::chrono::steady_clock::now() + acknowledgementTimeout_;
    const auto interrupted = [&](const TransportError& error) {
        if (error.kind == TransportError::Kind::timedOut) {
            return XPCError(XPCErrorKind::connectionInterrupted, "the service did not take the request within " +
                                                                     std::to_string(acknowledgementTimeout_.count()) +
                                                                     " ms");
        }
        return xpcError(error, "reply");
    };
    ResponseReader reader(socket->get());
    const auto admitted = reader.awaitSignal(kGoAhead, deadline);
    if (!admitted) throw interrupted(admitted.error());
    if (*admitted) {
        // A failure to send is the server refusing the request before it read it all; its answer
        // says why.
        if (const auto sent = writeFrame(socket->get(), *request, deadline);
            !sent && sent.error().kind == TransportError::Kind::timedOut) {
            throw interrupted(sent.error());
        }
        const auto acknowledged = reader.awaitSignal(kAcknowledged, deadline);
        if (!acknowledged) throw interrupted(acknowledged.error());
    }

    const auto frame = reader.readFrame();
    if (!frame) throw xpcError(frame.error(), "reply");
    auto response = decodeResponse(*frame);
    if (!response) throw xpcError(response.error(), "reply");
    if (auto* failure = std::get_if<Response::Failure>(&response->outcome)) {
        throw XPCError(failure->kind, std::move(failure->description));
    }
    return std::get<Value>(std::move(response->outcome));
}

std::vector<foundation::Bundle> xpcServiceBundles(const foundation::Bundle& application) {
    const std::string folder = application.contentsPath("XPCServices");
    std::vector<foundation::Bundle> bundles;
    std::vector<std::string> names;
    try {
        names = foundation::listDirectory(folder);
    } catch (const foundation::FileError&) {
        return bundles;
    }
    for (const auto& name : names) {
        if (!name.empty() && name.front() != '.') bundles.emplace_back(folder + "/" + name);
    }
    return bundles;
}

}  // namespace tarvelon::platform::xpc
