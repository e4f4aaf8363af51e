#include "platform/xpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/peer_process.h"

namespace tarvelon::platform::xpc {

using foundation::Value;

namespace {

// At most this many requests are handled at once; complete requests beyond it wait for a slot.
constexpr int kMaximumConnections = 64;
// Threads of the pool: the handlers, and some more that admit and read while they are all busy.
constexpr int kMaximumThreads = kMaximumConnections + 16;
// How long the thread that accepted a connection waits for its request before it hands the
// connection to the reader thread: a client sends its request as soon as it has the go-ahead, so
// only a slow or idle peer takes longer, and it must not hold a thread.
constexpr auto kPromptRequestTime = std::chrono::milliseconds(20);
// At most this many connections whose request is still slow to arrive; the oldest give way beyond
// it.
constexpr std::size_t kMaximumIncoming = 1024;
// Bytes of requests held at once (arriving, waiting and being handled); reading pauses above it.
// One whole frame always fits.
constexpr std::size_t kMaximumInFlightBytes = 3 * std::size_t{kMaximumFrameSize};
// How long a client may take to send its whole request, and a reply may wait for the client to
// read it.
constexpr auto kFrameTimeout = std::chrono::seconds(10);
// How long a pool thread with nothing to do waits for a connection before it ends (unless no other
// waits): starting a thread per request would cost more than the request itself.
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

bool Responder::acknowledge() {
    std::lock_guard lock(mutex_);
    return !responded_ && ::send(socket_.get(), &kAcknowledged, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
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

// A request that has arrived whole and waits for a handler slot.
struct Job {
    FileDescriptor socket;
    PeerCredentials peer;
    std::string frame;
    // Whether kAcknowledged has been sent: a request that waits behind busy handlers is acknowledged
    // at once, any other by the thread that takes it up, just before its handler runs.
    bool acknowledged = false;
};

// An admitted connection whose request is still arriving.
struct Incoming {
    FileDescriptor socket;
    // The admitted peer; `peer.executable` is the program it was admitted to run.
    PeerCredentials peer;
    std::shared_ptr<const PeerProcess> process;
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

bool sendSignal(int fd, char signal) { return ::send(fd, &signal, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }

}  // namespace

// The threads: a pool whose idle threads all wait in accept() (the kernel hands each connection to
// one of them), and one reader thread. The thread that accepts a connection admits the client,
// sends the go-ahead, reads the request while it comes promptly and serves it, so that a call costs
// no hand-over between threads; one more thread is started whenever none is left waiting for the
// next connection. A request that does not come promptly goes to the reader thread, which polls
// all such connections at once and starts a thread for each one that completes.
struct Server::State {
    explicit State(std::shared_ptr<const PeerRequirement> r) : requirement(std::move(r)) {}

    // What reading a connection came to.
    enum class Progress {
        arriving,  // more bytes are to come
        paused,    // the requests in flight hold the byte budget: read no more for now
        complete,  // the whole request is in
        done,      // refused, failed or closed: drop it
    };

    // A pool thread: serves `first` (its handler slot taken for it), then accepts connections until
    // the server stops, or it has waited long enough while another thread waits too.
    void runThread(std::uint64_t id, std::optional<Job> first);
    // Starts a pool thread, under `mutex`; false when none could start. Threads that have ended move
    // to `ended`, for the caller to join once it has let go of the mutex.
    bool startThread(std::optional<Job> first, std::vector<std::thread>& ended);
    // Admits an accepted connection and takes its request up, or hands it to the reader thread.
    void takeConnection(FileDescriptor socket);
    // Checks the client before a byte is read and sends the go-ahead; false when it is refused.
    bool admit(Incoming& connection);
    // Reads what has arrived.
    Progress receive(Incoming& connection);
    // Whether the admitted process still runs the program it was admitted to run (refused if not).
    bool stillAdmitted(Incoming& connection);
    // Serves a request whose handler slot is taken, then the requests waiting for a slot.
    void serveAndDrain(Job job);
    // The reader thread's loop: reads the requests that were slow to come, and hands complete ones
    // to a thread of their own or the queue.
    void readSlowRequests();
    void handOver(std::unique_ptr<Incoming> connection);
    void dispatch(Incoming& connection);
    void refuse(int fd, XPCErrorKind kind, const std::string& description);
    void serve(Job job);

    std::shared_ptr<const PeerRequirement> requirement;
    std::shared_ptr<detail::ConnectionRegistry> registry = std::make_shared<detail::ConnectionRegistry>();
    oslog::Logger logger{"xpc-server"};
    // Bytes of requests read and not yet handled (frames still arriving, waiting or being handled).
    std::atomic<std::size_t> inFlightBytes{0};
    // Set before the first thread starts, read-only after: the blocking listener, the descriptor
    // that becomes readable when the server stops, and the reader thread's signal (an eventfd) that
    // connections were handed to it.
    int listener = -1;
    int stopSignal = -1;
    FileDescriptor handOverSignal;

    // Guards every field below: the routes (closed to new ones when `start` sets `started_` under
    // it), `stopping`, the counts, the queued requests and connections, and the threads. `changed`
    // signals that a thread ended.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<RouteDescriptor, ErasedHandler>> routes;
    bool stopping = false;
    int handling = 0;                                   // requests whose handler slot is taken
    int threadsAlive = 0;                               // pool threads
    int idleThreads = 0;                                // of those, the ones waiting in accept()
    std::deque<Job> waiting;                            // complete requests waiting for a handler slot (acknowledged)
    std::vector<std::unique_ptr<Incoming>> handedOver;  // for the reader thread to take
    std::uint64_t nextThreadID = 0;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
};

void Server::State::refuse(int fd, XPCErrorKind kind, const std::string& description) {
    sendEarly(fd, encodeFailure(xpcErrorKindName(kind), description));
}

bool Server::State::startThread(std::optional<Job> first, std::vector<std::thread>& ended) {
    for (const auto id : finished) {
        ended.push_back(std::move(threads[id]));
        threads.erase(id);
    }
    finished.clear();
    const std::uint64_t id = nextThreadID++;
    try {
        threads.emplace(
            id, std::thread([this, id, first = std::move(first)]() mutable { runThread(id, std::move(first)); }));
    } catch (const std::system_error& error) {
        logger.error("Unable to start an XPC server thread: %{public}s", error.what());
        return false;
    }
    ++threadsAlive;
    return true;
}

void Server::State::runThread(std::uint64_t id, std::optional<Job> first) {
    if (first) serveAndDrain(std::move(*first));
    std::unique_lock lock(mutex);
    // A thread started beyond the pool's size to serve a request ends once it has.
    while (!stopping && threadsAlive <= kMaximumThreads) {
        ++idleThreads;
        lock.unlock();
        FileDescriptor socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        const int error = errno;
        std::vector<std::thread> ended;
        lock.lock();
        --idleThreads;
        if (stopping) break;
        if (!socket.valid()) {
            // Nothing came for a while (the listener's receive timeout): one waiting thread is enough.
            if ((error == EAGAIN || error == EWOULDBLOCK) && idleThreads > 0) break;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                lock.unlock();
                ::usleep(10000);
                lock.lock();
            }
            continue;
        }
        // Someone waits for the next connection while this one is served.
        if (idleThreads == 0 && threadsAlive < kMaximumThreads) startThread(std::nullopt, ended);
        lock.unlock();
        for (auto& thread : ended) thread.join();
        takeConnection(std::move(socket));
        lock.lock();
    }
    --threadsAlive;
    finished.push_back(id);
    changed.notify_all();
}

bool Server::State::admit(Incoming& connection) {
    const int fd = connection.socket.get();
    auto peer = peerCredentials(fd);
    if (!peer) {
        logger.error("Rejected XPC connection without peer credentials: %{public}s", peer.error().description);
        refuse(fd, XPCErrorKind::peerRejected, "the server could not identify the client");
        return false;
    }
    // The program is read once, through the process's own /proc folder, and that reading is both
    // what the requirement judges and what the request must later come from.
    std::optional<std::string> reason;
    auto sighting = PeerProcess::of(peer->pid);
    if (sighting) {
        peer->executable = sighting->executable;
        reason = requirement->rejectionReason(*peer);
    } else {
        reason = "its process cannot be inspected";
    }
    if (!reason) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) reason = "it sent its request before it was admitted";
    }
    if (reason) {
        logger.error("Rejected XPC connection from pid %d: %{public}s", static_cast<int>(peer->pid), *reason);
        refuse(fd, XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
        return false;
    }
    if (!sendSignal(fd, kGoAhead)) return false;
    connection.peer = std::move(*peer);
    connection.process = std::move(sighting->process);
    connection.deadline = std::chrono::steady_clock::now() + kFrameTimeout;
    return true;
}

void Server::State::takeConnection(FileDescriptor socket) {
    auto connection = std::make_unique<Incoming>();
    connection->socket = std::move(socket);
    if (!admit(*connection)) return;
    const auto promptUntil = std::chrono::steady_clock::now() + kPromptRequestTime;
    Progress progress = Progress::arriving;
    while (progress == Progress::arriving) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(promptUntil - std::chrono::steady_clock::now());
        pollfd fds[2] = {{connection->socket.get(), POLLIN, 0}, {stopSignal, POLLIN, 0}};
        const int ready = left.count() > 0 ? ::poll(fds, 2, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) {
            progress = Progress::done;
        } else if (ready == 0) {
            progress = Progress::paused;
        } else {
            progress = receive(*connection);
        }
    }
    if (progress == Progress::paused) {
        handOver(std::move(connection));
        return;
    }
    if (progress == Progress::done || !stillAdmitted(*connection)) {
        inFlightBytes -= connection->payload.size();
        return;
    }
    Job job{std::move(connection->socket), std::move(connection->peer), std::move(connection->payload)};
    const std::size_t bytes = job.frame.size();
    std::unique_lock lock(mutex);
    if (stopping) {
        inFlightBytes -= bytes;
        return;
    }
    if (handling >= kMaximumConnections) {
        // Behind busy handlers the wait may be long: the client learns now that its request is in.
        if (!sendSignal(job.socket.get(), kAcknowledged)) {
            inFlightBytes -= bytes;
            return;
        }
        job.acknowledged = true;
        waiting.push_back(std::move(job));
        return;
    }
    ++handling;
    lock.unlock();
    serveAndDrain(std::move(job));
}

Server::State::Progress Server::State::receive(Incoming& connection) {
    const int fd = connection.socket.get();
    char buffer[64 * 1024];
    for (;;) {
        std::size_t want = sizeof buffer;
        if (connection.headerRead == sizeof connection.header) {
            want = std::min<std::size_t>(want, connection.size - connection.payload.size());
        }
        pid_t sender = 0;
        const ssize_t n = receiveWithSender(fd, buffer, want, MSG_DONTWAIT, sender);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing more for now; any other failure drops the connection.
            return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::arriving : Progress::done;
        }
        if (n == 0) return Progress::done;  // the client went away before its request was whole
        // Every byte must come from the process admitted: a child it forked, or any process it
        // handed the descriptor to, writes as itself.
        if (sender != connection.peer.pid) {
            logger.error("Rejected XPC request from pid %d: %{public}s", static_cast<int>(connection.peer.pid),
                         "its bytes were written by pid " + std::to_string(sender) + ", not the process admitted");
            refuse(fd, XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
            return Progress::done;
        }
        const char* bytes = buffer;
        auto count = static_cast<std::size_t>(n);
        if (connection.headerRead < sizeof connection.header) {
            const std::size_t part = std::min(count, sizeof connection.header - connection.headerRead);
            std::memcpy(connection.header + connection.headerRead, bytes, part);
            connection.headerRead += part;
            bytes += part;
            count -= part;
            if (connection.headerRead < sizeof connection.header) continue;
            const auto* h = connection.header;
            connection.size = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
                              std::uint32_t{h[3]};
            if (connection.size > kMaximumFrameSize) {
                refuse(fd, XPCErrorKind::decodingError, "the request exceeds the frame limit");
                return Progress::done;
            }
        }
        // A client sends its one frame and waits: bytes beyond it are no part of the request.
        count = std::min<std::size_t>(count, connection.size - connection.payload.size());
        connection.payload.append(bytes, count);
        inFlightBytes += count;
        if (connection.payload.size() == connection.size) return Progress::complete;
        // Stop reading while the requests in flight hold the budget.
        if (inFlightBytes.load() >= kMaximumInFlightBytes) return Progress::paused;
    }
}

bool Server::State::stillAdmitted(Incoming& connection) {
    // The same process (its /proc folder is held) still running the same file: the verdict of the
    // admission then stands for the request, and the requirement is not evaluated again.
    if (connection.process->runs(*connection.peer.executable)) return true;
    logger.error("Rejected XPC request from pid %d: %{public}s", static_cast<int>(connection.peer.pid),
                 std::string("its program changed after it was admitted"));
    refuse(connection.socket.get(), XPCErrorKind::peerRejected, "the client does not satisfy the server's requirement");
    return false;
}

void Server::State::serveAndDrain(Job job) {
    for (;;) {
        const std::size_t bytes = job.frame.size();
        serve(std::move(job));
        inFlightBytes -= bytes;
        std::lock_guard lock(mutex);
        if (stopping || waiting.empty()) {
            --handling;
            return;
        }
        // The slot passes to the request that has waited longest.
        job = std::move(waiting.front());
        waiting.pop_front();
    }
}

void Server::State::handOver(std::unique_ptr<Incoming> connection) {
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            inFlightBytes -= connection->payload.size();
            return;
        }
        handedOver.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(handOverSignal.get(), &one, sizeof one);
}

void Server::State::dispatch(Incoming& connection) {
    if (!stillAdmitted(connection)) return;
    // From here the job carries the request's bytes in flight until its handler is done.
    Job job{std::move(connection.socket), std::move(connection.peer), std::move(connection.payload)};
    connection.payload.clear();
    const std::size_t bytes = job.frame.size();
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            inFlightBytes -= bytes;
        } else if (handling < kMaximumConnections) {
            // Pool threads wait in accept(): the request gets a thread of its own, which then joins
            // the pool (or ends, when the pool is full).
            ++handling;
            if (!startThread(std::move(job), ended)) {
                // No thread for this request: its connection closes unanswered.
                --handling;
                inFlightBytes -= bytes;
            }
        } else if (sendSignal(job.socket.get(), kAcknowledged)) {
            job.acknowledged = true;
            waiting.push_back(std::move(job));
        } else {
            inFlightBytes -= bytes;
        }
    }
    for (auto& thread : ended) thread.join();
}

void Server::State::readSlowRequests() {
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
        fds.assign({{stopSignal, POLLIN, 0}, {handOverSignal.get(), POLLIN, 0}});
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
        if (fds[0].revents != 0) break;
        std::vector<std::unique_ptr<Incoming>> next;
        next.reserve(incoming.size());
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            auto& connection = incoming[i];
            if (fds[i + 2].revents != 0) {
                const Progress progress = receive(*connection);
                if (progress == Progress::complete) dispatch(*connection);
                if (progress == Progress::complete || progress == Progress::done) {
                    inFlightBytes -= connection->payload.size();
                    continue;
                }
            }
            next.push_back(std::move(connection));
        }
        incoming.swap(next);
        if (fds[1].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const auto read = ::read(handOverSignal.get(), &count, sizeof count);
            std::lock_guard lock(mutex);
            for (auto& connection : handedOver) incoming.push_back(std::move(connection));
            handedOver.clear();
        }
        // Beyond the limit the oldest give way, so that idle peers cannot keep a caller out.
        while (incoming.size() > kMaximumIncoming) {
            inFlightBytes -= incoming.front()->payload.size();
            incoming.erase(incoming.begin());
        }
    }
    for (const auto& connection : incoming) inFlightBytes -= connection->payload.size();
}

void Server::State::serve(Job job) {
    registry->add(job.socket.get());
    auto responder = std::make_shared<detail::Responder>(std::move(job.socket), registry);
    auto decoded = decodeRequest(job.frame);
    job.frame = std::string();
    // A failure answers in place of the acknowledgement.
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
    // Acknowledged just before the handler runs, so that a quick reply follows it at once.
    if (!job.acknowledged && !responder->acknowledge()) return;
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
    // Blocking: the pool's idle threads wait in accept(), and the kernel hands each connection to one
    // of them. After a while without one, accept() returns, so that surplus threads can end.
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) throwSystemError("socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwSystemError("bind " + socketPath_);
    }
    // No client can connect before listen(), so the socket is never reachable with a wider mode; nor
    // can one write a byte whose writer the kernel does not name.
    const timeval idle{std::chrono::duration_cast<std::chrono::seconds>(kIdleHandlerTime).count(), 0};
    struct stat bound;
    if (::chmod(socketPath_.c_str(), socketMode_) != 0 || ::stat(socketPath_.c_str(), &bound) != 0 ||
        !passSenderCredentials(listener.get()) ||
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
        ::listen(listener.get(), 128) != 0) {
        const int error = errno;
        ::unlink(socketPath_.c_str());
        throw std::system_error(error, std::generic_category(), "listen " + socketPath_);
    }
    socketDevice_ = bound.st_dev;
    socketInode_ = bound.st_ino;

    int pipe[2];
    FileDescriptor handOver(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!handOver.valid() || ::pipe2(pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::unlink(socketPath_.c_str());
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    wakeRead_ = FileDescriptor(pipe[0]);
    wakeWrite_ = FileDescriptor(pipe[1]);
    listener_ = std::move(listener);
    state_->listener = listener_.get();
    state_->stopSignal = wakeRead_.get();
    state_->handOverSignal = std::move(handOver);
    std::vector<std::thread> ended;
    {
        // Under the lock: a route registered from here on would never be served, so it is refused.
        std::lock_guard lock(state_->mutex);
        started_ = true;
        if (!state_->startThread(std::nullopt, ended)) {
            ::unlink(socketPath_.c_str());
            throw std::runtime_error("Unable to start serving " + socketPath_);
        }
    }
    readerThread_ = std::thread([state = state_] { state->readSlowRequests(); });
}

std::size_t Server::bufferedRequestBytes() const { return state_->inFlightBytes.load(); }

void Server::stop() {
    if (!started_ || stopped_.exchange(true)) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // Wakes the reader thread and threads waiting for a prompt request, and then those in accept().
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite_.get(), &byte, 1);
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (readerThread_.joinable()) readerThread_.join();

    // Remove the socket only while it is still ours: a newer server may have replaced it.
    struct stat current;
    if (::lstat(socketPath_.c_str(), &current) == 0 && current.st_dev == socketDevice_ &&
        current.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }

    state_->registry->shutDownAll();
    std::map<std::uint64_t, std::thread> threads;
    std::deque<Job> dropped;
    std::vector<std::unique_ptr<Incoming>> handedOver;
    {
        std::unique_lock lock(state_->mutex);
        // Requests still waiting for a slot close unanswered; running handlers finish.
        dropped.swap(state_->waiting);
        for (const auto& job : dropped) state_->inFlightBytes -= job.frame.size();
        handedOver.swap(state_->handedOver);
        for (const auto& connection : handedOver) state_->inFlightBytes -= connection->payload.size();
        state_->changed.wait(lock, [&] { return state_->threadsAlive == 0; });
        threads.swap(state_->threads);
        state_->finished.clear();
    }
    for (auto& [id, thread] : threads) thread.join();
    listener_.reset();
}

}  // namespace tarvelon::platform::xpc
