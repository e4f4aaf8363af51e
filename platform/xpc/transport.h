#pragma once

// The wire under the XPC stand-in: one unix stream socket per service, one connection per
// request, each frame a 4-byte big-endian length followed by that many bytes of JSON.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/value.h"
#include "platform/xpc/route.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::platform::security {
struct RunningExecutable;
}

namespace tarvelon::platform::xpc {

// Frames larger than this are refused before anything is allocated for them.
inline constexpr std::uint32_t kMaximumFrameSize = 16u * 1024 * 1024;

// One request on a connection goes: the server checks the client as it accepts it and sends
// kGoAhead; only then does the client send its request frame (bytes that arrive earlier get the
// connection refused); once the whole request is in, sent by the program that was admitted, the
// server sends kAcknowledged (as a handler takes the request up, or as it queues for one), and later
// the response frame. Instead of either byte the server may send a failure frame at once. Neither byte can begin a
// frame: a frame's first byte is its length's highest byte, at most 1.
inline constexpr char kGoAhead = 'G';
inline constexpr char kAcknowledged = 'A';

// A JSON document read from a frame may hold at most this many values plus one per
// kBytesPerJSONValue bytes of the frame, so that its tree stays within a small multiple (about
// ten) of the frame's size; a run of "0," would otherwise cost some forty bytes of tree per byte.
inline constexpr std::size_t kJSONValueAllowance = 4096;
inline constexpr std::size_t kBytesPerJSONValue = 8;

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

// Why a connection or a frame failed, as a value: connecting, identifying the peer, moving frames
// and coding them throw nothing. The client and the server turn these into XPCError kinds in one
// place, `xpcError` (xpc_error.h).
struct TransportError {
    enum class Kind {
        unreachable,    // nothing answers at the socket (connect failed, or the service did not start)
        unidentified,   // the kernel recorded no credentials for the peer
        ended,          // the peer closed the connection before a frame began
        broken,         // the connection failed within a frame (reset, truncated, a failed call)
        timedOut,       // the frame's deadline passed before the whole frame moved
        frameTooLarge,  // a frame longer than kMaximumFrameSize, sent or announced
        malformed,      // a frame that is not the document it should be, or one that cannot be written
    };
    // Which way the frame went when it failed: an oversized or malformed frame means a different
    // thing to the side that sent it than to the side that received it.
    enum class Direction { none, sending, receiving };

    Kind kind;
    Direction direction = Direction::none;
    std::string description;  // "receive: Connection reset by peer", "no service answers at ..."
    int errnum = 0;           // the errno behind it, or 0

    // "<context>: <strerror(errnum)>".
    static TransportError fromErrno(Kind kind, Direction direction, std::string_view context, int errnum);
};

template <class T>
using TransportResult = tl::expected<T, TransportError>;
using TransportFailure = tl::unexpected<TransportError>;

// The credentials the kernel recorded for the other end of a connected unix socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // What the process ran when it was checked, as the side checking it read it (null: not read).
    // Requirements judge this file rather than reading /proc again, so that the program judged is
    // the program the checking side records.
    std::shared_ptr<const security::RunningExecutable> executable = nullptr;
};
// unidentified when the socket has no peer credentials.
TransportResult<PeerCredentials> peerCredentials(int fd);

// Has the kernel name the writer of every byte read from sockets accepted from `listener`
// (SO_PASSCRED, which accepted sockets inherit; set it before listen()). See `receiveWithSender`.
TransportResult<void> passSenderCredentials(int listener);

// One read (recvmsg with `flags`) of at most `size` bytes, with the process that wrote them: the
// kernel records the writing process with every write on a unix stream socket that passes sender
// credentials and never joins the bytes of two writers in one read, so a forked child or another
// process holding the descriptor shows as itself. `sender` is the writer's pid, or 0 when the
// kernel recorded none (bytes written before the option was set). Returns what recv would: the
// number of bytes, 0 at the end, -1 with errno. Descriptors sent along are never taken.
ssize_t receiveWithSender(int fd, void* buffer, std::size_t size, int flags, pid_t& sender);

// Connects to the socket at the path; unreachable (with the errno) when nothing listens there.
TransportResult<FileDescriptor> connectToSocket(const std::string& path);

// When a whole frame must have been written or read; none: no limit.
using FrameDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Writes one frame: frameTooLarge (nothing written) over kMaximumFrameSize, broken when the peer is
// gone (EPIPE and the like), timedOut when the deadline passes first.
TransportResult<void> writeFrame(int fd, std::string_view payload, FrameDeadline deadline = std::nullopt);
// Reads one frame: ended when the peer closed the connection before the frame began, broken on a
// read error or a truncated frame, timedOut when the deadline passes first, frameTooLarge when the
// announced length exceeds kMaximumFrameSize (nothing allocated). The buffer grows with the bytes
// that arrive, never to an announced length ahead of them.
TransportResult<std::string> readFrame(int fd, FrameDeadline deadline = std::nullopt);

// Reads what a server sends a client on one connection: the one-byte signals, then the response
// frame. Each read takes as much as has arrived, so that a signal and a frame that follows it at
// once (an acknowledgement and a quick reply) take one call. A signal is waited for with poll()
// rather than a blocking read: the server's reading of the request wakes a reader blocked in
// recv() (the socket became writable), but not one that polls for input.
class ResponseReader {
public:
    explicit ResponseReader(int fd) : fd_(fd) {}
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Waits for the next byte: true when it is `signal` (taken), false when a frame begins instead
    // (left for readFrame). ended when the connection closes first, timedOut when the deadline
    // passes first, broken when the read fails.
    TransportResult<bool> awaitSignal(char signal, FrameDeadline deadline);
    // The next frame, however long it takes; failures as readFrame's.
    TransportResult<std::string> readFrame();

private:
    // Reads what has arrived after the bytes held (waiting for it, until the deadline when there is
    // one): how many bytes came, 0 at the end of the connection.
    TransportResult<std::size_t> fill(const FrameDeadline& deadline);

    int fd_;
    char buffer_[4096];
    std::size_t begin_ = 0;  // the bytes held are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

// malformed ("<what>: ...") when the JSON text holds more values than its size allows (see
// kJSONValueAllowance); counted on the text before any tree is built.
TransportResult<void> checkJSONBudget(std::string_view text, std::string_view what);

// A request as it travels: the route's identity and, for routes with a message, the message.
struct Request {
    RouteDescriptor route;
    std::optional<foundation::Value> message;
};
// malformed when the message cannot be written as JSON (a non-finite number).
TransportResult<std::string> encodeRequest(const RouteDescriptor& route, const foundation::Value* message);
// malformed ("request: <decoding failure>") when the frame is not a request.
TransportResult<Request> decodeRequest(std::string_view frame);

// What answered a request: the reply value, or the failure the server reported.
struct Response {
    struct Failure {
        XPCErrorKind kind;
        std::string description;
    };
    std::variant<foundation::Value, Failure> outcome;
};
// malformed when the frame is not JSON ("response: ...") or neither a reply nor a failure of a
// known kind.
TransportResult<Response> decodeResponse(std::string_view frame);

// A response: {"reply": value} (null for routes without a reply) or
// {"failure": {"kind": "...", "description": "..."}}. encodeReply fails (malformed, "reply: ...")
// when the reply cannot be written as JSON.
TransportResult<std::string> encodeReply(const foundation::Value& reply);
std::string encodeFailure(std::string_view kind, std::string_view description);

}  // namespace tarvelon::platform::xpc
