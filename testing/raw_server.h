#pragma once

// A loopback TCP server that answers with whatever bytes a test chooses, for replies an HTTP server
// library cannot make: a connection closed without a reply, a body cut short, a reply that is not
// HTTP, a server that never answers. It listens on an ephemeral port of 127.0.0.1 from construction
// until destroyed; connections are handled one after another on its own thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvelon::testing {

class RawSocketServer {
public:
    // Called with each accepted connection and the request head read from it (up to the empty line,
    // or what came before the peer stopped sending). The connection closes when it returns. An empty
    // handler keeps every connection open without an answer until the server stops.
    using Handler = std::function<void(int fd, const std::string& requestHead)>;

    explicit RawSocketServer(Handler handler);
    ~RawSocketServer();
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // Request heads seen so far, in order.
    std::vector<std::string> requests() const;

    // Handlers: write `bytes` and close.
    static Handler reply(std::string bytes);
    // Close at once.
    static Handler closeWithoutReply();

    // Writes all of `bytes` (ignores a peer that went away).
    static void writeAll(int fd, const std::string& bytes);

private:
    void run();

    Handler handler_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace tarvelon::testing
