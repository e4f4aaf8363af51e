#include "platform/xpc/xpc_error.h"

#include <array>
#include <utility>

#include "platform/xpc/transport.h"

namespace tarvelon::platform::xpc {

namespace {

constexpr std::array<std::pair<XPCErrorKind, std::string_view>, 9> kNames{{
    {XPCErrorKind::connectionInvalid, "connectionInvalid"},
    {XPCErrorKind::connectionInterrupted, "connectionInterrupted"},
    {XPCErrorKind::routeNotRegistered, "routeNotRegistered"},
    {XPCErrorKind::routeMismatch, "routeMismatch"},
    {XPCErrorKind::peerRejected, "peerRejected"},
    {XPCErrorKind::requirementUnavailable, "requirementUnavailable"},
    {XPCErrorKind::handlerError, "handlerError"},
    {XPCErrorKind::decodingError, "decodingError"},
    {XPCErrorKind::encodingError, "encodingError"},
}};

std::string describe(XPCErrorKind kind, const std::string& detail) {
    std::string out(xpcErrorKindName(kind));
    if (!detail.empty()) out += ": " + detail;
    return out;
}

}  // namespace

std::string_view xpcErrorKindName(XPCErrorKind kind) {
    for (const auto& [k, name] : kNames) {
        if (k == kind) return name;
    }
    return "unknown";
}

bool parseXPCErrorKind(std::string_view name, XPCErrorKind& kind) {
    for (const auto& [k, n] : kNames) {
        if (n == name) {
            kind = k;
            return true;
        }
    }
    return false;
}

XPCError::XPCError(XPCErrorKind kind, std::string detail)
    : TypedError(kind, describe(kind, detail)), detail_(std::move(detail)) {}

XPCError xpcError(const TransportError& error, std::string_view frame) {
    using Kind = TransportError::Kind;
    const bool sent = error.direction == TransportError::Direction::sending;
    switch (error.kind) {
        case Kind::unreachable:
            return XPCError(XPCErrorKind::connectionInvalid, error.description);
        case Kind::unidentified:
            return XPCError(XPCErrorKind::peerRejected, error.description);
        case Kind::ended:
            return XPCError(XPCErrorKind::connectionInterrupted,
                            "the connection closed before the " + std::string(frame));
        case Kind::broken:
        case Kind::timedOut:
            return XPCError(XPCErrorKind::connectionInterrupted, error.description);
        case Kind::frameTooLarge:
            return XPCError(sent ? XPCErrorKind::encodingError : XPCErrorKind::decodingError,
                            "the " + std::string(frame) + " exceeds the frame limit");
        case Kind::malformed:
            return XPCError(sent ? XPCErrorKind::encodingError : XPCErrorKind::decodingError, error.description);
    }
    return XPCError(XPCErrorKind::connectionInterrupted, error.description);
}

}  // namespace tarvelon::platform::xpc
