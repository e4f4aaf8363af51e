#pragma once

// The wire under the XPC stand-in: one unix stream socket per service, one connection per
// request, each frame a 4-byte big-endian length followed by that many bytes of JSON.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/value.h"
#include "platform/xpc/route.h"

namespace tarvelon::platform::xpc {

// Frames larger than this are refused before anything is allocated for them.
inline constexpr std::uint32_t kMaximumFrameSize = 16u * 1024 * 1024;

using FileDescriptor = foundation::FileDescriptor;

// The folder of the Mach services' sockets: <root>/var/run/tarvelon/xpc, world-traversable so that
// ordinary users can reach a service (which then checks their code identity).
std::string machServiceFolder();
// The folder of the XPC services' sockets: <root>/var/run/tarvelon/xpc/services, reachable only by
// the owner (root), as an XPC service inside a bundle is reachable only from its application.
std::string xpcServiceFolder();

// A service name becomes a file name: it must be non-empty, at most 100 bytes, not "." or "..",
// and hold no "/" or NUL. Throws XPCError(connectionInvalid) otherwise.
void validateServiceName(std::string_view name);
std::string machServiceSocketPath(std::string_view name);
std::string xpcServiceSocketPath(std::string_view bundleIdentifier);

// Creates the folder (and its parents) when missing and makes sure that it is a real folder owned
// by this process's user with exactly `mode`; anything else (a symbolic link, another owner) is
// refused with std::runtime_error, because a socket in it could be replaced by someone else.
void prepareSocketFolder(const std::string& path, mode_t mode);

// The credentials the kernel recorded for the other end of a connected unix socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Throws std::system_error when the socket has no peer credentials.
PeerCredentials peerCredentials(int fd);

// Connects to the socket at the path. Returns an invalid descriptor and sets `error` (errno) when
// nothing listens there.
FileDescriptor connectToSocket(const std::string& path, int& error);

// When a whole frame must have been written or read; none: no limit.
using FrameDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Writes one frame. Throws std::system_error (EPIPE and the like) when the peer is gone or
// (ETIMEDOUT) the deadline passes first, and std::length_error when the payload exceeds
// kMaximumFrameSize.
void writeFrame(int fd, std::string_view payload, FrameDeadline deadline = std::nullopt);
// Reads one frame. None when the peer closed the connection before the frame began; throws
// std::system_error on a read error, a truncated frame or (ETIMEDOUT) a deadline that passes
// first, and std::length_error on an oversized one.
std::optional<std::string> readFrame(int fd, FrameDeadline deadline = std::nullopt);

// A request as it travels: the route's identity and, for routes with a message, the message.
struct Request {
    RouteDescriptor route;
    std::optional<foundation::Value> message;
};
std::string encodeRequest(const RouteDescriptor& route, const foundation::Value* message);
// Throws DecodingError when the frame is not a request.
Request decodeRequest(std::string_view frame);

// A response: {"reply": value} (null for routes without a reply) or
// {"failure": {"kind": "...", "description": "..."}}.
std::string encodeReply(const foundation::Value& reply);
std::string encodeFailure(std::string_view kind, std::string_view description);

}  // namespace tarvelon::platform::xpc
