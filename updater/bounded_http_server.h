#pragma once

// An HTTP/1.1 server on one listening TCP socket that runs cpp-httplib's own request processing
// (parsing, handlers, responses) under limits that the library's accept loop lacks. That loop gives
// each connection one of a few threads for as long as it is open, waits the whole keep-alive time
// for a first request, and reads a request's head without bounds: a handful of idle connections
// stopped every other request. Here one thread waits on every connection at once, and a worker
// thread only ever gets a connection whose request head is complete:
// - the read limit runs from the accept, and between requests from the first byte of the next
//   request, to the end of that request's head; the idle limit applies only between requests;
// - a head larger than the bound is answered 431, bytes that no request head can hold (control
//   characters, a request line that is not one) are answered 400, and that connection is closed;
// - when the connections reach their number, the one that has waited longest without a complete
//   head goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_descriptor.h"

namespace httplib {
class Server;
}

namespace tarvelon::updater {

struct HttpLimits {
    // From the accept (or the next request's first byte) to the end of a request's head.
    std::chrono::milliseconds read{5000};
    // For each write of a response.
    std::chrono::milliseconds write{10000};
    // Between requests on one connection.
    std::chrono::milliseconds idle{120000};
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxConnections = 256;
    std::size_t workers = 8;
    std::size_t maxRequestsPerConnection = 5;
};

class BoundedHttpServer {
public:
    explicit BoundedHttpServer(HttpLimits limits = {});
    ~BoundedHttpServer();
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // The handlers and the response settings (keep-alive texts) of the requests; set them before
    // `serve`.
    httplib::Server& handlers();

    // Binds and listens on host:port (0: a free port); the bound port, or 0 with errno set.
    int bind(const std::string& host, int port);
    // Serves until `stop`; false when the server was not bound.
    bool serve();
    // Ends `serve` (also before it started) and closes every connection; a request being answered
    // is finished first.
    void stop();

    struct Connection;

private:
    // Accepts what waits; false when accepting must pause (no room, or no descriptor left).
    bool acceptConnections();
    void readFrom(Connection& connection);
    // Hands a connection with a complete head to the workers, refuses a malformed or oversized one,
    // or keeps it waiting.
    void examine(std::unique_ptr<Connection>& connection);
    void refuse(Connection& connection, int status);
    void dispatch(std::unique_ptr<Connection> connection);
    void workerLoop();
    void answer(std::unique_ptr<Connection> connection);
    void wake();
    void evictOldestWaiting();

    const HttpLimits limits_;
    class Processor;
    std::unique_ptr<Processor> processor_;
    platform::foundation::FileDescriptor listener_;
    platform::foundation::FileDescriptor wakeup_;

    // Owned by the serving thread alone: connections waiting for a request head, and those closing.
    std::vector<std::unique_ptr<Connection>> waiting_;

    std::mutex mutex_;  // guards stopping_, ready_, returned_, busy_
    std::condition_variable readyChanged_;
    bool stopping_ = false;
    // Complete heads for the workers, and connections the workers hand back for their next request.
    std::deque<std::unique_ptr<Connection>> ready_;
    std::vector<std::unique_ptr<Connection>> returned_;
    // Connections queued for or held by a worker.
    std::size_t busy_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace tarvelon::updater
