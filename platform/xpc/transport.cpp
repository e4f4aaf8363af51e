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
#include <system_error>

#include "platform/foundation/coding.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::platform::xpc {

namespace fd = foundation;
using foundation::Value;

std::string machServiceFolder() { return fd::rootedPath("/var/run/tarvelon/xpc"); }

std::string xpcServiceFolder() { return fd::rootedPath("/var/run/tarvelon/xpc/services"); }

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
    if (slash != std::string::npos && slash > 0) fd::createDirectories(path.substr(0, slash), 0755);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw fd::FileError(errno, "create", path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw fd::FileError(errno, "inspect", path);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Socket folder " + path + " is not a folder");
    if (st.st_uid != ::geteuid()) throw std::runtime_error("Socket folder " + path + " belongs to another user");
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
        throw fd::FileError(errno, "chmod", path);
    }
}

PeerCredentials peerCredentials(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

FileDescriptor connectToSocket(const std::string& path, int& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return {};
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        error = errno;
        return {};
    }
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            error = 0;
            return socket;
        }
        if (errno != EINTR) break;
    }
    error = errno;
    return {};
}

namespace {

// Waits until the socket is ready for `events` after a call that would have blocked; throws
// ETIMEDOUT once the deadline has passed. A peer that trickles bytes lands here for each of them.
void awaitReady(int socket, short events, const FrameDeadline& deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "frame deadline");
        pollfd ready{socket, events, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (n > 0) return;  // ready, or an error condition that the next call reports
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

}  // namespace

void writeFrame(int socket, std::string_view payload, FrameDeadline deadline) {
    if (payload.size() > kMaximumFrameSize) throw std::length_error("XPC frame too large");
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
                awaitReady(socket, POLLOUT, deadline);
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "send");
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
}

namespace {

// Reads exactly `size` bytes; returns the number read before the peer closed (less than `size`).
std::size_t readFully(int socket, char* buffer, std::size_t size, const FrameDeadline& deadline) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(socket, buffer + done, size - done, deadline ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                awaitReady(socket, POLLIN, deadline);
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "receive");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::optional<std::string> readFrame(int socket, FrameDeadline deadline) {
    unsigned char header[4];
    const std::size_t got = readFully(socket, reinterpret_cast<char*>(header), sizeof header, deadline);
    if (got == 0) return std::nullopt;
    if (got < sizeof header) throw std::system_error(ECONNRESET, std::generic_category(), "truncated frame");
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (size > kMaximumFrameSize) throw std::length_error("XPC frame too large");
    std::string payload(size, '\0');
    if (readFully(socket, payload.data(), size, deadline) < size) {
        throw std::system_error(ECONNRESET, std::generic_category(), "truncated frame");
    }
    return payload;
}

namespace {

Value optionalText(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

}  // namespace

std::string encodeRequest(const RouteDescriptor& route, const Value* message) {
    Value::Object frame;
    frame.reserve(5);
    frame.emplace_back("route", Value(route.name));
    frame.emplace_back("messageType", optionalText(route.messageType));
    frame.emplace_back("replyType", optionalText(route.replyType));
    frame.emplace_back("expectsReply", Value(route.expectsReply));
    if (message != nullptr) frame.emplace_back("message", *message);
    return fd::writeJSON(Value(std::move(frame)));
}

Request decodeRequest(std::string_view frame) {
    const Value tree = fd::parseJSON(frame);
    const fd::Decoder decoder(tree);
    const fd::KeyedDecoder keyed = decoder.keyed();
    Request request;
    request.route.name = keyed.decode<std::string>("route");
    request.route.messageType = keyed.decodeIfPresent<std::string>("messageType");
    request.route.replyType = keyed.decodeIfPresent<std::string>("replyType");
    request.route.expectsReply = keyed.decode<bool>("expectsReply");
    // Present even as null: an optional message that is absent still travels.
    if (const Value* message = tree.find("message")) request.message = *message;
    return request;
}

std::string encodeReply(const Value& reply) {
    Value::Object frame;
    frame.emplace_back("reply", reply);
    return fd::writeJSON(Value(std::move(frame)));
}

std::string encodeFailure(std::string_view kind, std::string_view description) {
    Value::Object failure;
    failure.emplace_back("kind", Value(kind));
    failure.emplace_back("description", Value(description));
    Value::Object frame;
    frame.emplace_back("failure", Value(std::move(failure)));
    return fd::writeJSON(Value(std::move(frame)));
}

}  // namespace tarvelon::platform::xpc
