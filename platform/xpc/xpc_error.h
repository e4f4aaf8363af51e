#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/typed_error.h"

namespace tarvelon::platform::xpc {

struct TransportError;

// Why a call failed at the client. Each kind is distinct so that callers can tell an absent
// service from a refused peer or a failing handler.
enum class XPCErrorKind {
    connectionInvalid,       // no service answers at the name (not running, or not present)
    connectionInterrupted,   // the connection broke before the reply arrived
    routeNotRegistered,      // the server registered no route of that name
    routeMismatch,           // a route of that name exists with other types or reply expectation
    peerRejected,            // one end's code does not satisfy the other end's requirement
    requirementUnavailable,  // this process cannot form its peer requirement (no team identifier)
    handlerError,            // the server's handler failed
    decodingError,           // a message or reply that does not decode
    encodingError,           // a message or reply that cannot be encoded
};

// "connectionInvalid", "handlerError", ...: also the wire name of the kind.
std::string_view xpcErrorKindName(XPCErrorKind kind);
// False when the name names no kind.
bool parseXPCErrorKind(std::string_view name, XPCErrorKind& kind);

// The thrown form: "<kind>" or "<kind>: <detail>".
class XPCError : public foundation::TypedError<XPCErrorKind> {
public:
    XPCError(XPCErrorKind kind, std::string detail = {});
    const std::string& detail() const { return detail_; }
    std::string description() const { return what(); }

private:
    std::string detail_;
};

// The one translation of a transport failure into what the caller sees. `frame` names what the
// frame held ("message", "request", "reply"): an oversized or malformed frame is an encodingError for
// the side that sent it and a decodingError for the side that received it ("the reply exceeds the
// frame limit"); a connection that closed or broke is connectionInterrupted, one that was never
// made connectionInvalid, a peer without credentials peerRejected.
XPCError xpcError(const TransportError& error, std::string_view frame);

}  // namespace tarvelon::platform::xpc
