#include "vlib/http/fallback_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

namespace tarvelon::vlib::http {
namespace {

using gostd::Error;
using gostd::ErrorKind;

void initialiseCares() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// "address[:port]" as c-ares reads it, with port 53 added when none is given.
std::string serverWithPort(const std::string& server) {
    if (server.empty()) return server;
    if (server.front() == '[') return server.find("]:") == std::string::npos ? server + ":53" : server;
    auto colons = std::count(server.begin(), server.end(), ':');
    if (colons > 1) return "[" + server + "]:53";
    if (colons == 1) return server;
    return server + ":53";
}

struct Lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addresses;
};

void onAddresses(void* argument, int status, int, ares_addrinfo* result) {
    auto& lookup = *static_cast<Lookup*>(argument);
    lookup.done = true;
    lookup.status = status;
    if (result == nullptr) return;
    for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = node->ai_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr);
        if (inet_ntop(node->ai_family, address, text, sizeof text)) lookup.addresses.emplace_back(text);
    }
    ares_freeaddrinfo(result);
}

struct Channel {
    ares_channel handle = nullptr;
    ~Channel() {
        if (handle) ares_destroy(handle);
    }
};

gostd::Result<std::vector<std::string>> lookUp(const std::string& server, std::chrono::milliseconds timeout,
                                               const std::string& host, const context::Context* context) {
    std::string prefix = "lookup " + host + " on " + server + ": ";
    initialiseCares();
    Channel channel;
    ares_options options{};
    options.timeout = static_cast<int>(timeout.count());
    options.tries = 1;
    char lookups[] = "fb";
    options.lookups = lookups;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    if (ares_init_options(&channel.handle, &options, mask) != ARES_SUCCESS) {
        return gostd::Unexpected(Error(prefix + "resolver unavailable", ErrorKind::dns));
    }
    if (ares_set_servers_ports_csv(channel.handle, serverWithPort(server).c_str()) != ARES_SUCCESS) {
        return gostd::Unexpected(Error(prefix + "invalid resolver address", ErrorKind::dns));
    }

    Lookup lookup;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel.handle, host.c_str(), nullptr, &hints, onAddresses, &lookup);
    while (!lookup.done) {
        if (context) {
            if (auto ended = context->Err()) {
                ares_cancel(channel.handle);
                return gostd::Unexpected(Error(prefix + ended->text(), ErrorKind::dns, {*ended}));
            }
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel.handle, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events =
                (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
            if (events) fds.push_back({sockets[i], events, 0});
        }
        // Short waits, so that a cancelled context is seen promptly.
        timeval most{0, 100'000};
        timeval wait{};
        ares_timeout(channel.handle, &most, &wait);
        int waitMs = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
        poll(fds.data(), fds.size(), waitMs);
        ares_socket_t readSocket = ARES_SOCKET_BAD;
        ares_socket_t writeSocket = ARES_SOCKET_BAD;
        bool any = false;
        for (const pollfd& fd : fds) {
            if (fd.revents & (POLLIN | POLLERR | POLLHUP)) readSocket = fd.fd, any = true;
            if (fd.revents & POLLOUT) writeSocket = fd.fd, any = true;
            if (any) {
                ares_process_fd(channel.handle, readSocket, writeSocket);
                readSocket = writeSocket = ARES_SOCKET_BAD;
                any = false;
            }
        }
        // Time-outs are handled on a call without sockets.
        ares_process_fd(channel.handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (lookup.status == ARES_SUCCESS && !lookup.addresses.empty()) return lookup.addresses;
    switch (lookup.status) {
        case ARES_SUCCESS:
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
            return gostd::Unexpected(Error(prefix + "no such host", ErrorKind::dns));
        case ARES_ETIMEOUT:
            return gostd::Unexpected(
                Error(prefix + "i/o timeout", ErrorKind::dns, {Error("i/o timeout", ErrorKind::timeout)}));
        default:
            return gostd::Unexpected(Error(prefix + ares_strerror(lookup.status), ErrorKind::dns));
    }
}

}  // namespace

Resolver NewFallbackResolver(const std::string& server, std::chrono::milliseconds timeout) {
    return [server, timeout](const std::string& host, const context::Context* context) {
        return lookUp(server, timeout, host, context);
    };
}

}  // namespace tarvelon::vlib::http
