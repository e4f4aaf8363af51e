#include "updater/bounded_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/gostd/http_status.h"

namespace tarvelon::updater {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;
using Clock = std::chrono::steady_clock;

struct BoundedHttpServer::Connection {
    enum class State { head, idle, closing };

    fnd::FileDescriptor socket;
    // Received and not consumed by a request yet.
    std::string buffer;
    State state = State::head;
    Clock::time_point deadline;
    // Since when it has waited without a complete head (the eviction order).
    Clock::time_point waitingSince;
    std::size_t requests = 0;

    // How far the head in the buffer has been looked at.
    std::size_t scanned = 0;
    std::size_t lineStart = 0;
    bool methodSeen = false;
    bool requestLineSeen = false;

    void wait(State next, Clock::time_point now, std::chrono::milliseconds limit) {
        state = next;
        deadline = now + limit;
        waitingSince = now;
    }
    void consume(std::size_t bytes) {
        buffer.erase(0, bytes);
        scanned = lineStart = 0;
        methodSeen = requestLineSeen = false;
    }
};

namespace {

// After a refusal, what the client still sends is read and dropped this long before the connection
// closes: closing with unread input resets the connection, and the client could lose the answer.
constexpr auto kLingerAfterRefusal = std::chrono::milliseconds(500);
// How long accepting pauses when there is no room for a connection, or no descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 128;

bool isTokenCharacter(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Control characters other than tab, carriage return and line feed: no request head holds them.
bool isForbidden(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F; }

// "METHOD target HTTP/d.d", single spaces, as a line that ends in CRLF or LF.
bool isRequestLine(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find(' ');
    if (first == 0 || first == std::string_view::npos) return false;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    const std::string_view version = line.substr(second + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

enum class Head { incomplete, complete, malformed, tooLarge };

// Looks at what arrived since the last look. The head ends with its first empty line after the
// request line; lines ending in a bare LF count as lines, as the library reads them.
Head scanHead(BoundedHttpServer::Connection& c, std::size_t limit) {
    if (!c.requestLineSeen && c.lineStart == 0) {
        // Empty lines before a request line are ignored (a client may end a body with one).
        std::size_t skip = 0;
        for (;;) {
            if (c.buffer.compare(skip, 2, "\r\n") == 0) {
                skip += 2;
            } else if (skip < c.buffer.size() && c.buffer[skip] == '\n') {
                skip += 1;
            } else {
                break;
            }
        }
        if (skip > 0) {
            c.buffer.erase(0, skip);
            c.scanned = 0;
        }
    }
    for (; c.scanned < c.buffer.size(); ++c.scanned) {
        if (c.scanned >= limit) return Head::tooLarge;
        const auto byte = static_cast<unsigned char>(c.buffer[c.scanned]);
        if (isForbidden(byte)) return Head::malformed;
        if (!c.requestLineSeen && !c.methodSeen && byte != '\r' && byte != '\n') {
            if (byte == ' ') {
                c.methodSeen = true;
            } else if (!isTokenCharacter(byte)) {
                return Head::malformed;
            }
        }
        if (byte != '\n') continue;
        const std::string_view line = std::string_view(c.buffer).substr(c.lineStart, c.scanned + 1 - c.lineStart);
        c.lineStart = c.scanned + 1;
        if (!c.requestLineSeen) {
            if (!isRequestLine(line)) return Head::malformed;
            c.requestLineSeen = true;
        } else if (line == "\r\n") {
            ++c.scanned;
            return Head::complete;
        }
    }
    return c.scanned >= limit ? Head::tooLarge : Head::incomplete;
}

// Waits until the descriptor is ready for `events`, at most `limit`.
bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// A connection with a complete head, as the library's request processing reads and writes it: the
// bytes received already first, then the socket, each wait bounded by the limits.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(BoundedHttpServer::Connection& connection, const HttpLimits& limits)
        : connection_(connection), limits_(limits) {}

    bool is_readable() const override {
        return consumed_ < connection_.buffer.size() || waitFor(fd(), POLLIN, limits_.read);
    }
    bool is_writable() const override { return waitFor(fd(), POLLOUT, limits_.write); }

    ssize_t read(char* ptr, size_t size) override {
        if (consumed_ < connection_.buffer.size()) {
            const std::size_t n = std::min(size, connection_.buffer.size() - consumed_);
            std::memcpy(ptr, connection_.buffer.data() + consumed_, n);
            consumed_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!waitFor(fd(), POLLIN, limits_.read)) return -1;
            const ssize_t n = ::recv(fd(), ptr, size, MSG_DONTWAIT);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!waitFor(fd(), POLLOUT, limits_.write)) return -1;
            const ssize_t n = ::send(fd(), ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd(), true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd(), false, ip, port); }
    socket_t socket() const override { return fd(); }

    // The bytes of the buffer that the request took.
    std::size_t consumed() const { return consumed_; }

private:
    int fd() const { return connection_.socket.get(); }

    BoundedHttpServer::Connection& connection_;
    const HttpLimits& limits_;
    std::size_t consumed_ = 0;
};

}  // namespace

// The library's server, for its handlers and its processing of one request on a stream.
class BoundedHttpServer::Processor : public httplib::Server {
public:
    using httplib::Server::process_request;
};

BoundedHttpServer::BoundedHttpServer(HttpLimits limits) : limits_(limits), processor_(std::make_unique<Processor>()) {}

BoundedHttpServer::~BoundedHttpServer() { stop(); }

httplib::Server& BoundedHttpServer::handlers() { return *processor_; }

int BoundedHttpServer::bind(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return 0;
    }
    fnd::FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return 0;
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), kListenBacklog) != 0) {
        return 0;
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    fnd::FileDescriptor wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeup.valid()) return 0;
    listener_ = std::move(listener);
    wakeup_ = std::move(wakeup);
    return ntohs(address.sin_port);
}

void BoundedHttpServer::wake() {
    const std::uint64_t one = 1;
    if (wakeup_.valid()) [[maybe_unused]]
        auto written = ::write(wakeup_.get(), &one, sizeof one);
}

void BoundedHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    readyChanged_.notify_all();
    wake();
}

bool BoundedHttpServer::serve() {
    if (!listener_.valid()) return false;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.workers); ++i) {
        workers_.emplace_back([this] { workerLoop(); });
    }
    Clock::time_point acceptPausedUntil{};
    std::vector<pollfd> waits;
    for (;;) {
        std::vector<std::unique_ptr<Connection>> returned;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            returned.swap(returned_);
        }
        auto now = Clock::now();
        for (auto& connection : returned) {
            // The next request may be in the buffer already; else the connection idles.
            if (connection->buffer.empty()) {
                connection->wait(Connection::State::idle, now, limits_.idle);
            } else {
                connection->wait(Connection::State::head, now, limits_.read);
            }
            examine(connection);
            if (connection) waiting_.push_back(std::move(connection));
        }

        const bool accepting = now >= acceptPausedUntil;
        waits.assign({{wakeup_.get(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}});
        Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil;
        for (const auto& connection : waiting_) {
            waits.push_back({connection->socket.get(), POLLIN, 0});
            next = std::min(next, connection->deadline);
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            timeout = static_cast<int>(
                std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60'000));
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) break;
        if (waits[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto drained = ::read(wakeup_.get(), &count, sizeof count);
        }
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            if (waits[i + 2].revents == 0) continue;
            readFrom(*waiting_[i]);
            if (waiting_[i]->socket.valid() && waiting_[i]->state == Connection::State::head) examine(waiting_[i]);
        }
        now = Clock::now();
        // Closed, handed to a worker, or out of time (no answer: the client never finished asking).
        std::erase_if(waiting_, [now](const std::unique_ptr<Connection>& connection) {
            return !connection || !connection->socket.valid() || connection->deadline <= now;
        });
        if (waits[1].revents != 0 && !acceptConnections()) acceptPausedUntil = now + kAcceptPause;
    }
    // Stopping: waiting connections close, and workers finish the request they answer.
    waiting_.clear();
    readyChanged_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    ready_.clear();
    returned_.clear();
    return true;
}

bool BoundedHttpServer::acceptConnections() {
    for (;;) {
        std::size_t busy = 0;
        {
            std::lock_guard lock(mutex_);
            busy = busy_;
        }
        if (waiting_.size() + busy >= limits_.maxConnections) evictOldestWaiting();
        // Every connection is being answered: newcomers wait in the backlog for a moment.
        if (waiting_.size() + busy >= limits_.maxConnections) return false;
        fnd::FileDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // No descriptor or memory left for it: the connection waits in the backlog.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(socket);
        connection->wait(Connection::State::head, Clock::now(), limits_.read);
        waiting_.push_back(std::move(connection));
    }
}

void BoundedHttpServer::evictOldestWaiting() {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (oldest == waiting_.end() || (*it)->waitingSince < (*oldest)->waitingSince) oldest = it;
    }
    if (oldest != waiting_.end()) waiting_.erase(oldest);
}

void BoundedHttpServer::readFrom(Connection& connection) {
    char chunk[16384];
    ssize_t n = 0;
    do {
        n = ::recv(connection.socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        connection.socket.reset();
        return;
    }
    if (connection.state == Connection::State::closing) return;
    if (connection.state == Connection::State::idle) {
        // The next request begins: from here the read limit applies.
        connection.wait(Connection::State::head, Clock::now(), limits_.read);
    }
    connection.buffer.append(chunk, static_cast<std::size_t>(n));
}

void BoundedHttpServer::examine(std::unique_ptr<Connection>& connection) {
    switch (scanHead(*connection, limits_.maxHeadBytes)) {
        case Head::incomplete:
            return;
        case Head::complete:
            dispatch(std::move(connection));
            return;
        case Head::malformed:
            refuse(*connection, 400);
            return;
        case Head::tooLarge:
            refuse(*connection, 431);
            return;
    }
}

void BoundedHttpServer::refuse(Connection& connection, int status) {
    const std::string reason = gostd::statusLine(status);
    const std::string text =
        "HTTP/1.1 " + reason + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + reason;
    [[maybe_unused]] auto sent = ::send(connection.socket.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(connection.socket.get(), SHUT_WR);
    connection.buffer.clear();
    connection.wait(Connection::State::closing, Clock::now(), kLingerAfterRefusal);
}

void BoundedHttpServer::dispatch(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(connection));
        ++busy_;
    }
    readyChanged_.notify_one();
}

void BoundedHttpServer::workerLoop() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock lock(mutex_);
            readyChanged_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;
            connection = std::move(ready_.front());
            ready_.pop_front();
        }
        answer(std::move(connection));
    }
}

void BoundedHttpServer::answer(std::unique_ptr<Connection> connection) {
    ConnectionStream stream(*connection, limits_);
    const bool last = connection->requests + 1 >= limits_.maxRequestsPerConnection;
    bool closed = false;
    bool answered = false;
    try {
        answered = processor_->process_request(stream, last, closed, {});
    } catch (...) {
        answered = false;
    }
    connection->consume(stream.consumed());
    ++connection->requests;
    {
        std::lock_guard lock(mutex_);
        --busy_;
        if (answered && !closed && !last && !stopping_) returned_.push_back(std::move(connection));
    }
    wake();
}

}  // namespace tarvelon::updater
