#include "testing/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarvelon::testing {
namespace {

// Reads up to the end of the request head; gives up when the peer stops sending or after 30 s.
std::string readHead(int fd, int wakeFd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 1 << 20) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, 30000);
        if (ready <= 0 || fds[1].revents != 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

}  // namespace

RawSocketServer::RawSocketServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int fds[2];
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(fds, O_CLOEXEC) != 0) {
        if (listener_ >= 0) close(listener_);
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawSocketServer::~RawSocketServer() {
    stopping_ = true;
    char byte = 0;
    (void)!write(wakeWrite_, &byte, 1);
    thread_.join();
    close(listener_);
    close(wakeRead_);
    close(wakeWrite_);
}

std::string RawSocketServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawSocketServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawSocketServer::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::string head = readHead(connection, wakeRead_);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        if (handler_) {
            handler_(connection, head);
        } else {
            pollfd wake{wakeRead_, POLLIN, 0};
            while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
            }
        }
        close(connection);
    }
}

void RawSocketServer::writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

RawSocketServer::Handler RawSocketServer::reply(std::string bytes) {
    return [bytes = std::move(bytes)](int fd, const std::string&) { writeAll(fd, bytes); };
}

RawSocketServer::Handler RawSocketServer::closeWithoutReply() {
    return [](int, const std::string&) {};
}

}  // namespace tarvelon::testing
