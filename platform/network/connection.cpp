#include "platform/network/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/foundation/file_descriptor.h"

namespace tarvelon::platform::network {

namespace fnd = platform::foundation;
using Kind = ConnectionState::Kind;

NetworkError NetworkError::posix(int code) { return NetworkError(Domain::posix, code, std::strerror(code)); }

NetworkError NetworkError::dns(int code) { return NetworkError(Domain::dns, code, ::gai_strerror(code)); }

void Connection::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void Connection::start(fnd::SerialQueue queue) {
    {
        std::lock_guard lock(mutex_);
        if (queue_) return;
        queue_ = std::move(queue);
        if (state_.kind == Kind::cancelled) {
            // Cancelled before it started: the handler still hears of it, once it has a queue.
            if (handler_) queue_->async([handler = std::move(handler_), state = state_] { handler(state); });
            handler_ = nullptr;
            return;
        }
    }
    report(ConnectionState::of(Kind::preparing));
    begin();
}

ConnectionState Connection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Connection::forceCancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_.kind == Kind::cancelled) return;
    }
    abort();
    report(ConnectionState::of(Kind::cancelled));
}

void Connection::report(ConnectionState next) {
    std::lock_guard lock(mutex_);
    if (state_.kind == Kind::cancelled) return;
    if (state_.kind == Kind::failed && next.kind != Kind::cancelled) return;
    state_ = next;
    // States before start are not delivered: there is no queue to deliver them on. A cancellation
    // before start is delivered by `start`.
    if (!queue_) return;
    StateHandler handler = handler_;
    // The platform lets go of the handler once the connection is cancelled, which ends any cycle
    // through it.
    if (next.kind == Kind::cancelled) handler_ = nullptr;
    if (!handler) return;
    queue_->async([handler = std::move(handler), next = std::move(next)] { handler(next); });
}

namespace {

class TCPConnection final : public Connection {
public:
    TCPConnection(std::string host, std::uint16_t port)
        : Connection(std::move(host), port), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

private:
    void begin() override {
        auto self = std::static_pointer_cast<TCPConnection>(shared_from_this());
        // Detached: the resolver cannot be interrupted, and the thread holds what it uses.
        std::thread([self] { self->attempt(); }).detach();
    }

    void abort() override {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (wakeup_.valid()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
        }
        socket_.reset();
    }

    bool aborted() const {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

    void attempt() {
        if (host().empty() || host().find('\0') != std::string::npos) {
            report(ConnectionState::failed(NetworkError::posix(EINVAL)));
            return;
        }
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port());
        const int code = ::getaddrinfo(host().c_str(), service.c_str(), &hints, &list);
        if (code != 0) {
            report(ConnectionState::waiting(code == EAI_SYSTEM ? NetworkError::posix(errno) : NetworkError::dns(code)));
            return;
        }
        std::optional<NetworkError> lastError;
        for (const addrinfo* entry = list; entry && !aborted(); entry = entry->ai_next) {
            lastError = connectTo(*entry);
            if (!lastError) break;
        }
        ::freeaddrinfo(list);
        if (aborted()) return;
        report(lastError ? ConnectionState::waiting(*lastError) : ConnectionState::of(Kind::ready));
    }

    // Connects to one address; on success the socket is kept until the connection is cancelled.
    std::optional<NetworkError> connectTo(const addrinfo& address) {
        fnd::FileDescriptor socket(
            ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
        if (!socket.valid()) return NetworkError::posix(errno);
        if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
            if (errno != EINPROGRESS) return NetworkError::posix(errno);
            for (;;) {
                pollfd entries[] = {{socket.get(), POLLOUT, 0}, {wakeup_.get(), POLLIN, 0}};
                const int ready = ::poll(entries, wakeup_.valid() ? 2 : 1, wakeup_.valid() ? -1 : 100);
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) return NetworkError::posix(errno);
                if (aborted()) return NetworkError::posix(ECANCELED);
                if (entries[0].revents != 0) break;
            }
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return NetworkError::posix(errno);
            if (error != 0) return NetworkError::posix(error);
        }
        std::lock_guard lock(mutex_);
        if (!aborted_) socket_ = std::move(socket);
        return std::nullopt;
    }

    mutable std::mutex mutex_;  // guards aborted_ and socket_
    bool aborted_ = false;
    fnd::FileDescriptor socket_;
    const fnd::FileDescriptor wakeup_;
};

}  // namespace

std::shared_ptr<Connection> makeTCPConnection(std::string host, std::uint16_t port) {
    return std::make_shared<TCPConnection>(std::move(host), port);
}

std::shared_ptr<ScriptedConnection> ScriptedConnection::make(std::string host, std::uint16_t port,
                                                             std::vector<ConnectionState> script) {
    return std::shared_ptr<ScriptedConnection>(new ScriptedConnection(std::move(host), port, std::move(script)));
}

bool ScriptedConnection::wasForceCancelled() const {
    std::lock_guard lock(mutex_);
    return forceCancelled_;
}

void ScriptedConnection::begin() {
    for (auto& state : script_) report(state);
}

void ScriptedConnection::abort() {
    std::lock_guard lock(mutex_);
    forceCancelled_ = true;
}

}  // namespace tarvelon::platform::network
