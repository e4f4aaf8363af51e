#include "platform/xpc/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/foundation/coding.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::platform::xpc {

namespace fnd = foundation;
using foundation::Value;

std::string machServiceFolder() { return fnd::rootedPath("/var/run/tarvelon/xpc"); }

std::string xpcServiceFolder() { return fnd::rootedPath("/var/run/tarvelon/xpc/services"); }

void validateServiceName(std::string_view name) {
    if (name.empty() || name.size() > 100 || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw XPCError(XPCErrorKind::connectionInvalid, "invalid service name \"" + std::string(name) + "\"");
    }
}

std::string machServiceSocketPath(std::string_view name) {
    validateServiceName(name);
    return machServiceFolder() + "/" + std::string(name);
}

std::string xpcServiceSocketPath(std::string_view bundleIdentifier) {
    validateServiceName(bundleIdentifier);
    return xpcServiceFolder() + "/" + std::string(bundleIdentifier);
}

void prepareSocketFolder(const std::string& path, mode_t mode) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) fnd::createDirectories(path.substr(0, slash), 0755);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw fnd::FileError(errno, "create", path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw fnd::FileError(errno, "inspect", path);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Socket folder " + path + " is not a folder");
    if (st.st_uid != ::geteuid()) throw std::runtime_error("Socket folder " + path + " belongs to another user");
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
        throw fnd::FileError(errno, "chmod", path);
    }
}

TransportError TransportError::fromErrno(Kind kind, Direction direction, std::string_view context, int errnum) {
    return TransportError{kind, direction, std::string(context) + ": " + std::strerror(errnum), errnum};
}

namespace {

using Kind = TransportError::Kind;
using Direction = TransportError::Direction;

TransportFailure failure(Kind kind, Direction direction, std::string_view context, int errnum) {
    return TransportFailure(TransportError::fromErrno(kind, direction, context, errnum));
}

}  // namespace

TransportResult<PeerCredentials> peerCredentials(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return failure(Kind::unidentified, Direction::none, "SO_PEERCRED", errno);
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

TransportResult<void> passSenderCredentials(int listener) {
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return failure(Kind::unidentified, Direction::none, "SO_PASSCRED", errno);
    }
    return {};
}

ssize_t receiveWithSender(int fd, void* buffer, std::size_t size, int flags, pid_t& sender) {
    sender = 0;
    // Room for the credentials only: descriptors that a peer sends along do not fit, so the kernel
    // closes them instead of installing them here.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{buffer, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (n <= 0) return n;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            sender = credentials.pid;
        }
    }
    return n;
}

TransportResult<FileDescriptor> connectToSocket(const std::string& path) {
    const std::string context = "no service answers at " + path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return failure(Kind::unreachable, Direction::none, context, ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return failure(Kind::unreachable, Direction::none, context, errno);
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return socket;
        if (errno != EINTR) break;
    }
    return failure(Kind::unreachable, Direction::none, context, errno);
}

namespace {

// Waits until the socket is ready for `events` after a call that would have blocked; timedOut once
// the deadline has passed. A peer that trickles bytes lands here for each of them.
TransportResult<void> awaitReady(int socket, short events, const FrameDeadline& deadline) {
    const Direction direction = events == POLLOUT ? Direction::sending : Direction::receiving;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failure(Kind::timedOut, direction, "frame deadline", ETIMEDOUT);
        pollfd ready{socket, events, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (n > 0) return {};  // ready, or an error condition that the next call reports
        if (n < 0 && errno != EINTR) return failure(Kind::broken, direction, "poll", errno);
    }
}

}  // namespace

TransportResult<void> writeFrame(int socket, std::string_view payload, FrameDeadline deadline) {
    if (payload.size() > kMaximumFrameSize) {
        return TransportFailure(TransportError{Kind::frameTooLarge, Direction::sending, "XPC frame too large"});
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    unsigned char header[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                               static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto ready = awaitReady(socket, POLLOUT, deadline); !ready) return ready;
                continue;
            }
            return failure(Kind::broken, Direction::sending, "send", errno);
        }
        auto written = static_cast<std::size_t>(n);
        while (count > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    return {};
}

namespace {

// Reads exactly `size` bytes; returns the number read before the peer closed (less than `size`).
TransportResult<std::size_t> readFully(int socket, char* buffer, std::size_t size, const FrameDeadline& deadline) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(socket, buffer + done, size - done, deadline ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto ready = awaitReady(socket, POLLIN, deadline); !ready) return TransportFailure(ready.error());
                continue;
            }
            return failure(Kind::broken, Direction::receiving, "receive", errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

TransportResult<std::string> readFrame(int socket, FrameDeadline deadline) {
    unsigned char header[4];
    const auto got = readFully(socket, reinterpret_cast<char*>(header), sizeof header, deadline);
    if (!got) return TransportFailure(got.error());
    if (*got == 0) {
        return TransportFailure(
            TransportError{Kind::ended, Direction::receiving, "the connection closed before a frame began"});
    }
    if (*got < sizeof header) return failure(Kind::broken, Direction::receiving, "truncated frame", ECONNRESET);
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (size > kMaximumFrameSize) {
        return TransportFailure(TransportError{Kind::frameTooLarge, Direction::receiving, "XPC frame too large"});
    }
    // Grown as the bytes arrive (at most doubling), so an announced length costs nothing until it
    // is sent.
    std::string payload;
    while (payload.size() < size) {
        const std::size_t chunk =
            std::min<std::size_t>(size - payload.size(), std::max<std::size_t>(payload.size(), 64 * 1024));
        const std::size_t start = payload.size();
        payload.resize(start + chunk);
        const auto read = readFully(socket, payload.data() + start, chunk, deadline);
        if (!read) return TransportFailure(read.error());
        if (*read < chunk) return failure(Kind::broken, Direction::receiving, "truncated frame", ECONNRESET);
    }
    return payload;
}

TransportResult<std::size_t> ResponseReader::fill(const FrameDeadline& deadline) {
    if (begin_ == end_) begin_ = end_ = 0;
    for (;;) {
        if (deadline) {
            if (auto ready = awaitReady(fd_, POLLIN, deadline); !ready) return TransportFailure(ready.error());
        }
        const ssize_t n = ::recv(fd_, buffer_ + end_, sizeof buffer_ - end_, deadline ? MSG_DONTWAIT : 0);
        if (n >= 0) {
            end_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        return failure(Kind::broken, Direction::receiving, "receive", errno);
    }
}

TransportResult<bool> ResponseReader::awaitSignal(char signal, FrameDeadline deadline) {
    if (begin_ == end_) {
        const auto got = fill(deadline);
        if (!got) return TransportFailure(got.error());
        if (*got == 0) {
            return TransportFailure(
                TransportError{Kind::ended, Direction::receiving, "the connection closed before a frame began"});
        }
    }
    if (buffer_[begin_] != signal) return false;
    ++begin_;
    return true;
}

TransportResult<std::string> ResponseReader::readFrame() {
    constexpr std::size_t kHeader = 4;
    while (end_ - begin_ < kHeader) {
        // Room for the rest of the header at the end of the buffer.
        if (begin_ > 0) {
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const auto got = fill(std::nullopt);
        if (!got) return TransportFailure(got.error());
        if (*got == 0) {
            if (end_ == begin_) {
                return TransportFailure(
                    TransportError{Kind::ended, Direction::receiving, "the connection closed before a frame began"});
            }
            return failure(Kind::broken, Direction::receiving, "truncated frame", ECONNRESET);
        }
    }
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_ + begin_);
    const std::uint32_t size =
        (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
    if (size > kMaximumFrameSize) {
        return TransportFailure(TransportError{Kind::frameTooLarge, Direction::receiving, "XPC frame too large"});
    }
    begin_ += kHeader;
    const std::size_t held = std::min<std::size_t>(end_ - begin_, size);
    std::string payload(buffer_ + begin_, held);
    begin_ += held;
    // The rest straight into the frame, grown as the bytes arrive (at most doubling), so an
    // announced length costs nothing until it is sent.
    while (payload.size() < size) {
        const std::size_t chunk =
            std::min<std::size_t>(size - payload.size(), std::max<std::size_t>(payload.size(), 64 * 1024));
        const std::size_t start = payload.size();
        payload.resize(start + chunk);
        std::size_t done = 0;
        while (done < chunk) {
            const ssize_t n = ::recv(fd_, payload.data() + start + done, chunk - done, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failure(Kind::broken, Direction::receiving, "receive", errno);
            if (n == 0) return failure(Kind::broken, Direction::receiving, "truncated frame", ECONNRESET);
            done += static_cast<std::size_t>(n);
        }
    }
    return payload;
}

TransportResult<void> checkJSONBudget(std::string_view text, std::string_view what) {
    // Every value but the root is the first in its array or object, or follows a ",": counting
    // "[", "{" and "," outside strings bounds the number of values from above, building nothing.
    const std::size_t allowed = kJSONValueAllowance + text.size() / kBytesPerJSONValue;
    std::size_t values = 1;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{' || c == ',') {
            if (++values > allowed) {
                return TransportFailure(
                    TransportError{Kind::malformed, Direction::receiving,
                                   std::string(what) + ": the document holds more values than a frame of " +
                                       std::to_string(text.size()) + " bytes may (" + std::to_string(allowed) + ")"});
            }
        }
    }
    return {};
}

namespace {

Value optionalText(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// The frame's JSON text; malformed ("<what>: <reason>") when the tree holds what JSON cannot carry.
TransportResult<std::string> writeFrameJSON(const Value& frame, std::string_view what) {
    try {
        return fnd::writeJSON(frame);
    } catch (const fnd::EncodingError& error) {
        return TransportFailure(
            TransportError{Kind::malformed, Direction::sending, std::string(what) + ": " + error.what()});
    }
}

TransportFailure malformedFrame(std::string_view what, const fnd::DecodingError& error) {
    return TransportFailure(
        TransportError{Kind::malformed, Direction::receiving, std::string(what) + ": " + error.what()});
}

}  // namespace

TransportResult<std::string> encodeRequest(const RouteDescriptor& route, const Value* message) {
    Value::Object frame;
    frame.reserve(5);
    frame.emplace_back("route", Value(route.name));
    frame.emplace_back("messageType", optionalText(route.messageType));
    frame.emplace_back("replyType", optionalText(route.replyType));
    frame.emplace_back("expectsReply", Value(route.expectsReply));
    if (message != nullptr) frame.emplace_back("message", *message);
    return writeFrameJSON(Value(std::move(frame)), "message");
}

TransportResult<Request> decodeRequest(std::string_view frame) {
    if (auto budget = checkJSONBudget(frame, "request"); !budget) return TransportFailure(budget.error());
    try {
        const Value tree = fnd::parseJSON(frame);
        const fnd::Decoder decoder(tree);
        const fnd::KeyedDecoder keyed = decoder.keyed();
        Request request;
        request.route.name = keyed.decode<std::string>("route");
        request.route.messageType = keyed.decodeIfPresent<std::string>("messageType");
        request.route.replyType = keyed.decodeIfPresent<std::string>("replyType");
        request.route.expectsReply = keyed.decode<bool>("expectsReply");
        // Present even as null: an optional message that is absent still travels.
        if (const Value* message = tree.find("message")) request.message = *message;
        return request;
    } catch (const fnd::DecodingError& error) {
        return malformedFrame("request", error);
    }
}

TransportResult<Response> decodeResponse(std::string_view frame) {
    if (auto budget = checkJSONBudget(frame, "response"); !budget) return TransportFailure(budget.error());
    Value response;
    try {
        response = fnd::parseJSON(frame);
    } catch (const fnd::DecodingError& error) {
        return malformedFrame("response", error);
    }
    if (response.isObject()) {
        for (auto& [key, value] : response.asObject()) {
            if (key == "reply") return Response{std::move(value)};
        }
        if (const Value* failure = response.find("failure"); failure && failure->isObject()) {
            const Value* kindValue = failure->find("kind");
            const Value* description = failure->find("description");
            XPCErrorKind kind;
            if (kindValue && kindValue->kind() == Value::Kind::string &&
                parseXPCErrorKind(kindValue->asString(), kind)) {
                return Response{Response::Failure{kind, description && description->kind() == Value::Kind::string
                                                            ? description->asString()
                                                            : std::string()}};
            }
        }
    }
    return TransportFailure(
        TransportError{Kind::malformed, Direction::receiving, "the response is neither a reply nor a failure"});
}

TransportResult<std::string> encodeReply(const Value& reply) {
    Value::Object frame;
    frame.emplace_back("reply", reply);
    return writeFrameJSON(Value(std::move(frame)), "reply");
}

std::string encodeFailure(std::string_view kind, std::string_view description) {
    Value::Object failure;
    failure.emplace_back("kind", Value(kind));
    failure.emplace_back("description", Value(description));
    Value::Object frame;
    frame.emplace_back("failure", Value(std::move(failure)));
    return fnd::writeJSON(Value(std::move(frame)));
}

}  // namespace tarvelon::platform::xpc
