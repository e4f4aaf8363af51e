#include "platform/xpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"

namespace tarvelon::platform::xpc {

using foundation::Value;

namespace {

// Beyond this many connections being handled at once, the server stops accepting until one ends.
constexpr int kMaximumConnections = 64;
// How long a client may take to send its whole request, and a reply may wait for the client to
// read it.
constexpr auto kFrameTimeout = std::chrono::seconds(10);

[[noreturn]] void throwSystemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

namespace detail {

// The connections in flight, so that stopping can break them. A descriptor is closed only under
// this lock, so its number is never reused while it is still listed.
class ConnectionRegistry {
public:
    void add(int fd) {
        std::lock_guard lock(mutex_);
        fds_.insert(fd);
        if (shutDown_) ::shutdown(fd, SHUT_RDWR);
    }
    void close(FileDescriptor& socket) {
        std::lock_guard lock(mutex_);
        fds_.erase(socket.get());
        socket.reset();
    }
    void shutDownAll() {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    std::mutex mutex_;  // guards fds_ and shutDown_
    std::set<int> fds_;
    bool shutDown_ = false;
};

Responder::Responder(FileDescriptor socket, std::shared_ptr<ConnectionRegistry> registry)
    : socket_(std::move(socket)), registry_(std::move(registry)) {}

Responder::~Responder() {
    if (!responded_) fail(XPCErrorKind::handlerError, "the handler did not reply");
}

void Responder::reply(Value reply) {
    const auto frame = encodeReply(reply);
    if (!frame) {
        const XPCError error = xpcError(frame.error(), "reply");
        fail(error.value(), error.detail());
        return;
    }
    // Too large to send: the client learns why rather than seeing the connection drop.
    if (frame->size() > kMaximumFrameSize) {
        fail(XPCErrorKind::encodingError, "the reply exceeds the frame limit");
        return;
    }
    finish(&*frame);
}

void Responder::fail(XPCErrorKind kind, const std::string& description) {
    const std::string frame = encodeFailure(xpcErrorKindName(kind), description);
    finish(&frame);
}

void Responder::abandon() { finish(nullptr); }

void Responder::finish(const std::string* frame) {
    std::lock_guard lock(mutex_);
    if (responded_) return;
    responded_ = true;
    // A failure to send means that the client is gone: nobody is left to tell.
    if (frame != nullptr) (void)writeFrame(socket_.get(), *frame, std::chrono::steady_clock::now() + kFrameTimeout);
    registry_->close(socket_);
}

}  // namespace detail

struct Server::State {
    explicit State(std::shared_ptr<const PeerRequirement> r) : requirement(std::move(r)) {}

    void serve(FileDescriptor socket);

    std::shared_ptr<const PeerRequirement> requirement;
    std::shared_ptr<detail::ConnectionRegistry> registry = std::make_shared<detail::ConnectionRegistry>();
    oslog::Logger logger{"xpc-server"};

    // Guards every field below: the routes (closed to new ones when `start` sets `started_` under
    // it), `stopping`, the connection count and the worker threads. `changed` signals a change of
    // `active` or `stopping`.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<RouteDescriptor, ErasedHandler>> routes;
    bool stopping = false;
    int active = 0;
    std::uint64_t nextThreadID = 0;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
};

void Server::State::serve(FileDescriptor socket) {
    const auto requestDeadline = std::chrono::steady_clock::now() + kFrameTimeout;
    registry->add(socket.get());
    const int fd = socket.get();
    auto responder = std::make_shared<detail::Responder>(std::move(socket), registry);

    const auto peer = peerCredentials(fd);
    if (!peer) {
        logger.error("Rejected XPC connection without peer credentials: %{public}s", peer.error().description);
        responder->fail(XPCErrorKind::peerRejected, "the server could not identify the client");
        return;
    }
    if (const auto reason = requirement->rejectionReason(*peer)) {
        logger.error("Rejected XPC connection from pid %d: %{public}s", static_cast<int>(peer->pid), *reason);
        responder->fail(XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
        return;
    }

    auto decoded = readFrame(fd, requestDeadline).and_then(decodeRequest);
    if (!decoded) {
        const auto kind = decoded.error().kind;
        if (kind == TransportError::Kind::frameTooLarge || kind == TransportError::Kind::malformed) {
            const XPCError error = xpcError(decoded.error(), "request");
            responder->fail(error.value(), error.detail());
        } else {
            // The client went away, or trickled past the deadline: nobody waits for an answer.
            responder->abandon();
        }
        return;
    }
    Request& request = *decoded;

    const ErasedHandler* handler = nullptr;
    {
        std::lock_guard lock(mutex);
        const auto it = routes.find(request.route.name);
        if (it == routes.end()) {
            responder->fail(XPCErrorKind::routeNotRegistered, "no route named \"" + request.route.name + "\"");
            return;
        }
        if (it->second.first != request.route) {
            responder->fail(XPCErrorKind::routeMismatch, "the server's route is " + it->second.first.description() +
                                                             ", the request's " + request.route.description());
            return;
        }
        handler = &it->second.second;
    }
    logger.debug("Handling XPC route %{public}s for pid %d", request.route.name, static_cast<int>(peer->pid));
    (*handler)(request.message, responder);
}

std::unique_ptr<Server> Server::forMachService(std::string name,
                                               std::shared_ptr<const PeerRequirement> clientRequirement,
                                               mode_t socketMode) {
    const std::string path = machServiceSocketPath(name);
    prepareSocketFolder(machServiceFolder(), 0755);
    return std::make_unique<Server>(path, std::move(clientRequirement), socketMode);
}

std::unique_ptr<Server> Server::forXPCService(const foundation::Bundle& serviceBundle) {
    const auto identifier = serviceBundle.bundleIdentifier();
    if (!identifier) {
        throw std::runtime_error("The XPC service bundle " + serviceBundle.bundlePath() + " has no bundle identifier");
    }
    const std::string services = foundation::parentPath(serviceBundle.bundlePath());
    const std::string contents = foundation::parentPath(services);
    if (foundation::lastPathComponent(services) != "XPCServices" ||
        foundation::lastPathComponent(contents) != "Contents") {
        throw std::runtime_error("The XPC service bundle " + serviceBundle.bundlePath() +
                                 " is not inside an application bundle");
    }
    const foundation::Bundle application(foundation::parentPath(contents));
    const auto executable = application.executablePath();
    if (!executable) {
        throw std::runtime_error("The application bundle " + application.bundlePath() + " names no executable");
    }
    const std::string path = xpcServiceSocketPath(*identifier);
    prepareSocketFolder(machServiceFolder(), 0755);
    prepareSocketFolder(xpcServiceFolder(), 0700);
    return std::make_unique<Server>(path, executableRequirement(*executable), 0600);
}

Server::Server(std::string socketPath, std::shared_ptr<const PeerRequirement> clientRequirement, mode_t socketMode)
    : socketPath_(std::move(socketPath)), socketMode_(socketMode) {
    if (!clientRequirement) throw std::invalid_argument("An XPC server needs a client requirement");
    state_ = std::make_shared<State>(std::move(clientRequirement));
}

Server::~Server() { stop(); }

void Server::registerErased(const RouteDescriptor& route, ErasedHandler handler) {
    std::lock_guard lock(state_->mutex);
    if (started_) throw std::logic_error("Routes are registered before the server starts");
    if (!state_->routes.try_emplace(route.name, route, std::move(handler)).second) {
        throw std::logic_error("The route " + route.name + " is registered already");
    }
}

void Server::start() {
    if (started_) throw std::logic_error("The server has started already");

    struct stat existing;
    if (::lstat(socketPath_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw std::runtime_error(socketPath_ + " exists and is not a socket");
        }
        if (connectToSocket(socketPath_)) throw std::runtime_error("Another server answers on " + socketPath_);
        if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) throwSystemError("unlink " + socketPath_);
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("The socket path " + socketPath_ + " is too long");
    }
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) throwSystemError("socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwSystemError("bind " + socketPath_);
    }
    // No client can connect before listen(), so the socket is never reachable with a wider mode.
    struct stat bound;
    if (::chmod(socketPath_.c_str(), socketMode_) != 0 || ::stat(socketPath_.c_str(), &bound) != 0 ||
        ::listen(listener.get(), 128) != 0) {
        const int error = errno;
        ::unlink(socketPath_.c_str());
        throw std::system_error(error, std::generic_category(), "listen " + socketPath_);
    }
    socketDevice_ = bound.st_dev;
    socketInode_ = bound.st_ino;

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::unlink(socketPath_.c_str());
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    wakeRead_ = FileDescriptor(pipe[0]);
    wakeWrite_ = FileDescriptor(pipe[1]);
    listener_ = std::move(listener);
    {
        // Under the lock: a route registered from here on would never be served, so it is refused.
        std::lock_guard lock(state_->mutex);
        started_ = true;
    }
    acceptThread_ = std::thread(acceptConnections, state_, listener_.get(), wakeRead_.get());
}

void Server::acceptConnections(const std::shared_ptr<State>& state, int listener, int wake) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            state->logger.error("XPC server stopped polling: %{public}s", std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        FileDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(10000);
            continue;
        }

        std::vector<std::thread> done;
        std::uint64_t id = 0;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->active < kMaximumConnections || state->stopping; });
            if (state->stopping) return;
            for (const auto finishedID : state->finished) {
                done.push_back(std::move(state->threads[finishedID]));
                state->threads.erase(finishedID);
            }
            state->finished.clear();
            ++state->active;
            id = state->nextThreadID++;
        }
        for (auto& thread : done) thread.join();

        try {
            std::thread worker([state, id, socket = std::move(connection)]() mutable {
                state->serve(std::move(socket));
                std::lock_guard lock(state->mutex);
                --state->active;
                state->finished.push_back(id);
                state->changed.notify_all();
            });
            std::lock_guard lock(state->mutex);
            state->threads.emplace(id, std::move(worker));
        } catch (const std::system_error& error) {
            // No thread for this client: its connection closes unanswered.
            state->logger.error("Unable to handle XPC connection: %{public}s", error.what());
            std::lock_guard lock(state->mutex);
            --state->active;
        }
    }
}

void Server::stop() {
    if (!started_ || stopped_.exchange(true)) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite_.get(), &byte, 1);
    acceptThread_.join();
    listener_.reset();

    // Remove the socket only while it is still ours: a newer server may have replaced it.
    struct stat current;
    if (::lstat(socketPath_.c_str(), &current) == 0 && current.st_dev == socketDevice_ &&
        current.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }

    state_->registry->shutDownAll();
    std::map<std::uint64_t, std::thread> threads;
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->active == 0; });
        threads.swap(state_->threads);
        state_->finished.clear();
    }
    for (auto& [id, thread] : threads) thread.join();
}

}  // namespace tarvelon::platform::xpc
