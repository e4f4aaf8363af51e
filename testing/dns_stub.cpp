#include "testing/dns_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tarvelon::testing {
namespace {

constexpr std::uint16_t kTypeA = 1;

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset just past the question
};

std::optional<Question> parseQuestion(const unsigned char* packet, std::size_t size) {
    if (size < 12 || packet[4] != 0 || packet[5] != 1) return std::nullopt;
    Question question;
    std::size_t offset = 12;
    while (true) {
        if (offset >= size) return std::nullopt;
        std::size_t length = packet[offset++];
        if (length == 0) break;
        if (length > 63 || offset + length > size) return std::nullopt;
        if (!question.name.empty()) question.name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            question.name += static_cast<char>(std::tolower(packet[offset + i]));
        }
        offset += length;
    }
    if (offset + 4 > size) return std::nullopt;
    question.type = static_cast<std::uint16_t>(packet[offset] << 8 | packet[offset + 1]);
    question.end = offset + 4;
    return question;
}

}  // namespace

DnsStub::DnsStub(std::map<std::string, std::string> names, bool silent, std::string host)
    : names_(std::move(names)), silent_(silent), host_(std::move(host)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    int fds[2];
    if (socket_ < 0 || inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
        if (socket_ >= 0) close(socket_);
        throw std::runtime_error("DNS stub: cannot bind " + host_);
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

DnsStub::~DnsStub() {
    char byte = 0;
    (void)!write(wakeWrite_, &byte, 1);
    thread_.join();
    close(socket_);
    close(wakeRead_);
    close(wakeWrite_);
}

std::string DnsStub::address() const { return host_ + ":" + std::to_string(port_); }

void DnsStub::run() {
    unsigned char packet[1500];
    while (true) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        ssize_t size = recvfrom(socket_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (size <= 0) continue;
        ++queries_;
        if (silent_) continue;
        auto question = parseQuestion(packet, static_cast<std::size_t>(size));
        if (!question) continue;

        // Header: same id, a response with recursion desired and available; the question echoed.
        std::string reply(reinterpret_cast<const char*>(packet), question->end);
        reply[2] = static_cast<char>(0x81);
        reply[3] = static_cast<char>(0x80);
        reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
        auto known = names_.find(question->name);
        in_addr answer{};
        if (known == names_.end()) {
            reply[3] = static_cast<char>(0x83);  // NXDOMAIN
        } else if (question->type == kTypeA && inet_pton(AF_INET, known->second.c_str(), &answer) == 1) {
            reply[7] = 1;
            const unsigned char record[] = {0xc0, 0x0c, 0, kTypeA, 0, 1, 0, 0, 0, 60, 0, 4};
            reply.append(reinterpret_cast<const char*>(record), sizeof record);
            reply.append(reinterpret_cast<const char*>(&answer.s_addr), 4);
        }
        sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
}

}  // namespace tarvelon::testing
