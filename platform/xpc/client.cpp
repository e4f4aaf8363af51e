#include "platform/xpc/client.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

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

Value Client::exchange(const RouteDescriptor& route, const Value* message) const {
    FileDescriptor socket;
    std::string failure;
    if (launcher_) {
        socket = launcher_->connect(socketPath_, failure);
    } else {
        int error = 0;
        socket = connectToSocket(socketPath_, error);
        if (!socket.valid()) failure = "no service answers at " + socketPath_ + ": " + std::strerror(error);
    }
    if (!socket.valid()) throw XPCError(XPCErrorKind::connectionInvalid, failure);

    if (serverRequirement_) {
        std::optional<std::string> reason;
        try {
            reason = serverRequirement_->rejectionReason(peerCredentials(socket.get()));
        } catch (const std::exception& error) {
            reason = error.what();
        }
        if (reason)
            throw XPCError(XPCErrorKind::peerRejected, "the server does not satisfy the requirement: " + *reason);
    }

    std::string request;
    try {
        request = encodeRequest(route, message);
    } catch (const std::exception& error) {
        throw XPCError(XPCErrorKind::encodingError, std::string("message: ") + error.what());
    }
    try {
        writeFrame(socket.get(), request);
    } catch (const std::length_error&) {
        throw XPCError(XPCErrorKind::encodingError, "the message exceeds the frame limit");
    } catch (const std::system_error&) {
        // The server may have refused the connection before reading: its answer says why.
    }

    std::optional<std::string> frame;
    try {
        frame = readFrame(socket.get());
    } catch (const std::length_error&) {
        throw XPCError(XPCErrorKind::decodingError, "the reply exceeds the frame limit");
    } catch (const std::system_error& error) {
        throw XPCError(XPCErrorKind::connectionInterrupted, error.what());
    }
    if (!frame) throw XPCError(XPCErrorKind::connectionInterrupted, "the connection closed before the reply");

    Value response;
    try {
        response = foundation::parseJSON(*frame);
    } catch (const std::exception& error) {
        throw XPCError(XPCErrorKind::decodingError, std::string("response: ") + error.what());
    }
    if (response.isObject()) {
        for (auto& [key, value] : response.asObject()) {
            if (key == "reply") return std::move(value);
        }
        if (const Value* failureValue = response.find("failure"); failureValue && failureValue->isObject()) {
            const Value* kindValue = failureValue->find("kind");
            const Value* description = failureValue->find("description");
            XPCErrorKind kind;
            if (kindValue && kindValue->kind() == Value::Kind::string &&
                parseXPCErrorKind(kindValue->asString(), kind)) {
                throw XPCError(kind, description && description->kind() == Value::Kind::string ? description->asString()
                                                                                               : std::string());
            }
        }
    }
    throw XPCError(XPCErrorKind::decodingError, "the response is neither a reply nor a failure");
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
