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
#include <deque>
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

// At most this many requests are handled at once; complete requests beyond it wait for a slot.
constexpr int kMaximumConnections = 64;
// At most this many connections whose request is still arriving; the oldest give way beyond it.
constexpr std::size_t kMaximumIncoming = 1024;
// Bytes of requests held at once (arriving, waiting and being handled); reading pauses above it.
// One whole frame always fits.
constexpr std::size_t kMaximumInFlightBytes = 3 * std::size_t{kMaximumFrameSize};
// How long a client may take to send its whole request, and a reply may wait for the client to
// read it.
constexpr auto kFrameTimeout = std::chrono::seconds(10);
// How long a handler thread with nothing to do waits for the next request before it ends: starting
// a thread per request would cost more than the request itself.
constexpr auto kIdleHandlerTime = std::chrono::seconds(10);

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

namespace {

// A process's executable file and start time: the same pid running the same file with the same
// start time is the same program image as far as Linux can tell (exec keeps pid and start time, so
// the file is what tells an exec apart).
struct ProgramImage {
    dev_t device = 0;
    ino_t inode = 0;
    unsigned long long startTime = 0;
    friend bool operator==(const ProgramImage&, const ProgramImage&) = default;
};

std::optional<ProgramImage> programImage(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat file;
    if (::stat((base + "/exe").c_str(), &file) != 0) return std::nullopt;
    // Read with plain calls into a buffer on the stack: this runs for every connection, and the
    // line is a few hundred bytes (the command name is at most 64). Its final newline ends the
    // reading, which saves a second read only to find the end of the file.
    char text[4096];
    std::size_t length = 0;
    {
        const FileDescriptor fd(::open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::nullopt;
        while (length < sizeof text - 1 && (length == 0 || text[length - 1] != '\n')) {
            const ssize_t n = ::read(fd.get(), text + length, sizeof text - 1 - length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            length += static_cast<std::size_t>(n);
        }
    }
    const std::string_view stat(text, length);
    // The command name may hold spaces and parentheses: fields count from the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t position = close + 1;
    for (int field = 3; field < 22; ++field) {
        position = stat.find(' ', position + 1);
        if (position == std::string_view::npos) return std::nullopt;
    }
    text[length] = '\0';
    return ProgramImage{file.st_dev, file.st_ino, std::strtoull(text + position + 1, nullptr, 10)};
}

// A request that has arrived whole and waits for a handler slot.
struct Job {
    FileDescriptor socket;
    PeerCredentials peer;
    std::string frame;
    // Whether kAcknowledged has been sent: a request that waits behind busy handlers is acknowledged
    // at once, any other by the handler thread that takes it, just before it runs.
    bool acknowledged = false;
};

// A connection whose request is still arriving. It holds no handler slot: the reader thread polls
// it with every other one.
struct Incoming {
    FileDescriptor socket;
    PeerCredentials peer;
    ProgramImage image;
    std::chrono::steady_clock::time_point deadline;
    unsigned char header[4] = {};
    std::size_t headerRead = 0;
    std::uint32_t size = 0;
    std::string payload;  // grows as bytes arrive, never to the announced size at once
};

// Sends a short frame on a connection that has not been answered yet, without waiting: the socket's
// buffer holds at most the one-byte go-ahead, so a small frame fits unless the peer is gone.
void sendEarly(int fd, const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    frame += payload;
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

struct Server::State {
    explicit State(std::shared_ptr<const PeerRequirement> r) : requirement(std::move(r)) {}

    // The reader thread's loop: accepts, checks each peer at once, collects requests as their bytes
    // arrive and hands complete ones to handler slots.
    void readRequests(int listener, int wake);
    void admit(FileDescriptor socket, std::vector<std::unique_ptr<Incoming>>& incoming);
    // Reads what has arrived; true when the connection is done with (complete, failed or gone).
    bool receive(Incoming& connection);
    // Hands a complete request to a handler slot (or the queue for one), after checking its peer
    // again. The bytes it leaves in `connection.payload` are the caller's to account for.
    void dispatch(Incoming& connection);
    void refuse(int fd, XPCErrorKind kind, const std::string& description);
    void runWorker(std::uint64_t id, Job job);
    void serve(Job job);

    std::shared_ptr<const PeerRequirement> requirement;
    std::shared_ptr<detail::ConnectionRegistry> registry = std::make_shared<detail::ConnectionRegistry>();
    oslog::Logger logger{"xpc-server"};
    // Bytes of requests read and not yet handled (frames still arriving, waiting or being handled).
    std::atomic<std::size_t> inFlightBytes{0};

    // Guards every field below: the routes (closed to new ones when `start` sets `started_` under
    // it), `stopping`, the handler counts, the waiting jobs and the worker threads. `changed`
    // signals a change of `active` or `stopping`; `arrived`, a job waiting or `stopping`.
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable arrived;
    std::map<std::string, std::pair<RouteDescriptor, ErasedHandler>> routes;
    bool stopping = false;
    int active = 0;  // handler threads alive, busy or idle
    int idle = 0;    // of those, the ones waiting for a job
    std::deque<Job> waiting;
    std::uint64_t nextThreadID = 0;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
};

void Server::State::refuse(int fd, XPCErrorKind kind, const std::string& description) {
    sendEarly(fd, encodeFailure(xpcErrorKindName(kind), description));
}

void Server::State::admit(FileDescriptor socket, std::vector<std::unique_ptr<Incoming>>& incoming) {
    const int fd = socket.get();
    const auto peer = peerCredentials(fd);
    if (!peer) {
        logger.error("Rejected XPC connection without peer credentials: %{public}s", peer.error().description);
        refuse(fd, XPCErrorKind::peerRejected, "the server could not identify the client");
        return;
    }
    // The program is read before and after the requirement, so that the one checked is the one
    // recorded; the request must later come from that same program.
    const auto image = programImage(peer->pid);
    std::optional<std::string> reason = requirement->rejectionReason(*peer);
    if (!reason && (!image || programImage(peer->pid) != image)) reason = "its program changed while it was checked";
    if (!reason) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) reason = "it sent its request before it was admitted";
    }
    if (reason) {
        logger.error("Rejected XPC connection from pid %d: %{public}s", static_cast<int>(peer->pid), *reason);
        refuse(fd, XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
        return;
    }
    if (::send(fd, &kGoAhead, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
    auto connection = std::make_unique<Incoming>();
    connection->socket = std::move(socket);
    connection->peer = *peer;
    connection->image = *image;
    connection->deadline = std::chrono::steady_clock::now() + kFrameTimeout;
    incoming.push_back(std::move(connection));
}

bool Server::State::receive(Incoming& connection) {
    const int fd = connection.socket.get();
    char buffer[64 * 1024];
    for (;;) {
        std::size_t want = sizeof buffer;
        if (connection.headerRead < sizeof connection.header) {
            want = sizeof connection.header - connection.headerRead;
        } else {
            want = std::min<std::size_t>(want, connection.size - connection.payload.size());
        }
        if (want == 0) break;
        pid_t sender = 0;
        const ssize_t n = receiveWithSender(fd, buffer, want, MSG_DONTWAIT, sender);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;  // a failed connection is dropped
        }
        if (n == 0) return true;  // the client went away before its request was whole
        // Every byte must come from the process admitted: a child it forked, or any process it
        // handed the descriptor to, writes as itself.
        if (sender != connection.peer.pid) {
            logger.error("Rejected XPC request from pid %d: %{public}s", static_cast<int>(connection.peer.pid),
                         "its bytes were written by pid " + std::to_string(sender) + ", not the process admitted");
            refuse(fd, XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
            return true;
        }
        const auto count = static_cast<std::size_t>(n);
        if (connection.headerRead < sizeof connection.header) {
            std::memcpy(connection.header + connection.headerRead, buffer, count);
            connection.headerRead += count;
            if (connection.headerRead < sizeof connection.header) continue;
            const auto* h = connection.header;
            connection.size = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
                              std::uint32_t{h[3]};
            if (connection.size > kMaximumFrameSize) {
                refuse(fd, XPCErrorKind::decodingError, "the request exceeds the frame limit");
                return true;
            }
            continue;
        }
        connection.payload.append(buffer, count);
        inFlightBytes += count;
        // Stop reading from every connection while the requests in flight hold the budget.
        if (inFlightBytes.load() >= kMaximumInFlightBytes) break;
    }
    if (connection.headerRead == sizeof connection.header && connection.payload.size() == connection.size) {
        dispatch(connection);
        return true;
    }
    return false;
}

void Server::State::dispatch(Incoming& connection) {
    const int fd = connection.socket.get();
    const std::size_t bytes = connection.payload.size();
    // The request must come from the program admitted at accept: the same process (pid and start
    // time) still running the same file. The verdict of the admission then stands for it, so the
    // requirement is not evaluated again.
    if (programImage(connection.peer.pid) != connection.image) {
        logger.error("Rejected XPC request from pid %d: %{public}s", static_cast<int>(connection.peer.pid),
                     std::string("its program changed after it was admitted"));
        refuse(fd, XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
        return;
    }
    // From here the job carries the request's bytes in flight until its handler is done.
    Job job{std::move(connection.socket), connection.peer, std::move(connection.payload)};
    connection.payload.clear();
    std::unique_lock lock(mutex);
    if (stopping) {
        inFlightBytes -= bytes;
        return;
    }
    // An idle handler thread takes the job; without one, a new thread does, up to the limit.
    const bool idleHandler = waiting.size() < static_cast<std::size_t>(idle);
    if (idleHandler || active >= kMaximumConnections) {
        // Behind busy handlers the wait may be long: the client learns now that its request is in.
        if (!idleHandler) {
            if (::send(fd, &kAcknowledged, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                inFlightBytes -= bytes;
                return;
            }
            job.acknowledged = true;
        }
        waiting.push_back(std::move(job));
        lock.unlock();
        arrived.notify_one();
        return;
    }
    ++active;
    const std::uint64_t id = nextThreadID++;
    std::vector<std::thread> done;
    for (const auto finishedID : finished) {
        done.push_back(std::move(threads[finishedID]));
        threads.erase(finishedID);
    }
    finished.clear();
    try {
        threads.emplace(id, std::thread([this, id, job = std::move(job)]() mutable { runWorker(id, std::move(job)); }));
    } catch (const std::system_error& error) {
        // No thread for this request: its connection closes unanswered.
        logger.error("Unable to handle XPC connection: %{public}s", error.what());
        --active;
        inFlightBytes -= bytes;
    }
    lock.unlock();
    for (auto& thread : done) thread.join();
}

void Server::State::runWorker(std::uint64_t id, Job job) {
    for (;;) {
        const std::size_t bytes = job.frame.size();
        serve(std::move(job));
        inFlightBytes -= bytes;
        std::unique_lock lock(mutex);
        if (!stopping && waiting.empty()) {
            ++idle;
            arrived.wait_for(lock, kIdleHandlerTime, [this] { return stopping || !waiting.empty(); });
            --idle;
        }
        if (waiting.empty() || stopping) {
            --active;
            finished.push_back(id);
            changed.notify_all();
            return;
        }
        job = std::move(waiting.front());
        waiting.pop_front();
    }
}

void Server::State::readRequests(int listener, int wake) {
    std::vector<std::unique_ptr<Incoming>> incoming;
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Connections past their request's deadline are dropped unanswered: nobody waits for them.
        std::erase_if(incoming, [&](const std::unique_ptr<Incoming>& connection) {
            if (connection->deadline > now) return false;
            inFlightBytes -= connection->payload.size();
            return true;
        });
        const bool reading = inFlightBytes.load() < kMaximumInFlightBytes;
        fds.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
        auto timeout = std::chrono::milliseconds(reading ? 60'000 : 20);
        for (const auto& connection : incoming) {
            fds.push_back({connection->socket.get(), static_cast<short>(reading ? POLLIN : 0), 0});
            timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(connection->deadline - now));
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(timeout.count(), 0))) < 0) {
            if (errno == EINTR) continue;
            logger.error("XPC server stopped polling: %{public}s", std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) break;
        std::vector<std::unique_ptr<Incoming>> next;
        next.reserve(incoming.size());
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            auto& connection = incoming[i];
            const short events = fds[i + 2].revents;
            if (events != 0 && receive(*connection)) {
                inFlightBytes -= connection->payload.size();
                continue;
            }
            next.push_back(std::move(connection));
        }
        incoming.swap(next);
        if ((fds[0].revents & POLLIN) != 0) {
            // Every waiting connection is taken at once; the oldest waiting ones give way beyond the
            // limit, so that idle peers cannot keep a caller out.
            for (int taken = 0; taken < kMaximumConnections; ++taken) {
                FileDescriptor socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                if (!socket.valid()) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(10000);
                    break;
                }
                admit(std::move(socket), incoming);
            }
            while (incoming.size() > kMaximumIncoming) {
                inFlightBytes -= incoming.front()->payload.size();
                incoming.erase(incoming.begin());
            }
        }
    }
    for (const auto& connection : incoming) inFlightBytes -= connection->payload.size();
}

void Server::State::serve(Job job) {
    // Sent from here rather than by the reader, so that the acknowledgement and a quick reply reach
    // the client together: it wakes once for both.
    if (!job.acknowledged && ::send(job.socket.get(), &kAcknowledged, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
    registry->add(job.socket.get());
    auto responder = std::make_shared<detail::Responder>(std::move(job.socket), registry);
    auto decoded = decodeRequest(job.frame);
    job.frame = std::string();
    if (!decoded) {
        const XPCError error = xpcError(decoded.error(), "request");
        responder->fail(error.value(), error.detail());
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
    logger.debug("Handling XPC route %{public}s for pid %d", request.route.name, static_cast<int>(job.peer.pid));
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
    // Non-blocking: the reader takes every waiting connection at once and must not wait for one.
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) throwSystemError("socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwSystemError("bind " + socketPath_);
    }
    // No client can connect before listen(), so the socket is never reachable with a wider mode; nor
    // can one write a byte whose writer the kernel does not name.
    struct stat bound;
    if (::chmod(socketPath_.c_str(), socketMode_) != 0 || ::stat(socketPath_.c_str(), &bound) != 0 ||
        !passSenderCredentials(listener.get()) || ::listen(listener.get(), 128) != 0) {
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
    acceptThread_ = std::thread(
        [state = state_, listener = listener_.get(), wake = wakeRead_.get()] { state->readRequests(listener, wake); });
}

std::size_t Server::bufferedRequestBytes() const { return state_->inFlightBytes.load(); }

void Server::stop() {
    if (!started_ || stopped_.exchange(true)) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->arrived.notify_all();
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
    std::deque<Job> dropped;
    {
        std::unique_lock lock(state_->mutex);
        // Requests still waiting for a slot close unanswered; running handlers finish.
        dropped.swap(state_->waiting);
        for (const auto& job : dropped) state_->inFlightBytes -= job.frame.size();
        state_->changed.wait(lock, [&] { return state_->active == 0; });
        threads.swap(state_->threads);
        state_->finished.clear();
    }
    for (auto& [id, thread] : threads) thread.join();
}

}  // namespace tarvelon::platform::xpc
