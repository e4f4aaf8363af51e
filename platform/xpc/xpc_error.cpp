#include "platform/xpc/xpc_error.h"

#include <array>
#include <utility>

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

}  // namespace tarvelon::platform::xpc
