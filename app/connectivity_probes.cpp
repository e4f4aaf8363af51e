#include "app/connectivity_probes.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

const platform::oslog::Logger& connectivityLog() {
    static const platform::oslog::Logger logger("com.tarvelon.app", "connectivity-test");
    return logger;
}

const platform::oslog::Logger& dnsLog() {
    static const platform::oslog::Logger logger("com.tarvelon.app", "dns-test");
    return logger;
}

// The resolver's answer: its return code, the errno it left (for EAI_SYSTEM) and the addresses.
struct Lookup {
    int code = 0;
    int systemError = 0;
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
};

struct TimedOut {};

// Resolves on a thread of its own; the caller stops waiting at the deadline.
std::variant<Lookup, TimedOut> lookUp(const std::string& host, int flags, const Deadline& deadline) {
    auto answer = runDetached([host, flags] {
        addrinfo hints{};
        hints.ai_flags = flags;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        Lookup lookup;
        lookup.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        lookup.systemError = errno;
        if (lookup.code == 0) {
            for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
                if (!entry->ai_addr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
                sockaddr_storage address{};
                std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
                lookup.addresses.push_back(address);
                lookup.lengths.push_back(entry->ai_addrlen);
            }
            ::freeaddrinfo(list);
        }
        return lookup;
    });
    if (!readyBy(answer, deadline)) return TimedOut{};
    return answer.get();
}

std::string lookupFailureText(const Lookup& lookup) {
    return lookup.code == EAI_SYSTEM ? std::strerror(lookup.systemError) : ::gai_strerror(lookup.code);
}

// Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
int pollTimeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

struct Connected {};
struct Failed {
    std::string reason;
};
using Attempt = std::variant<Connected, Failed, TimedOut>;

Attempt connectTo(sockaddr_storage address, socklen_t length, std::uint16_t port, const Deadline& deadline) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    } else {
        return Failed{"unsupported address family"};
    }
    fnd::FileDescriptor socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return Failed{std::strerror(errno)};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return Connected{};
    if (errno != EINPROGRESS) return Failed{std::strerror(errno)};
    for (;;) {
        pollfd entry{socket.get(), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Failed{std::strerror(errno)};
        if (ready == 0) return TimedOut{};
        break;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Failed{std::strerror(errno)};
    if (error != 0) return Failed{std::strerror(error)};
    return Connected{};
}

// The platform's quoted form of a text: special characters escaped.
std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + "\"";
}

}  // namespace

std::optional<Clock::time_point> deadlineAfter(ProbeTimeout timeout) {
    if (!timeout) return std::nullopt;
    // Beyond this a limit means no limit in practice, and the clock's arithmetic cannot overflow.
    constexpr std::uint64_t longest = 100ull * 365 * 24 * 3600;
    if (*timeout > longest) return std::nullopt;
    return Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(*timeout));
}

bool SystemConnectivityTest::testConnectivity(const std::string& host, ProbeTimeout timeout) const {
    const Deadline deadline = deadlineAfter(timeout);
    Attempt attempt = Failed{};
    const auto lookup = lookUp(host, AI_NUMERICSERV, deadline);
    if (std::holds_alternative<TimedOut>(lookup)) {
        attempt = TimedOut{};
    } else if (const auto& found = std::get<Lookup>(lookup); found.code != 0) {
        attempt = Failed{lookupFailureText(found)};
    } else if (found.addresses.empty()) {
        attempt = Failed{"no address for " + host};
    } else {
        attempt = connectTo(found.addresses.front(), found.lengths.front(), port_, deadline);
    }

    if (std::holds_alternative<Connected>(attempt)) {
        connectivityLog().info("Connectivity test returned success");
        return true;
    }
    if (std::holds_alternative<TimedOut>(attempt)) {
        connectivityLog().info("Connectivity test returned timeout");
        return false;
    }
    connectivityLog().info("Connectivity test returned error: %{public}@", std::get<Failed>(attempt).reason);
    return false;
}

bool SystemDNSTest::testDNS(const std::string& hostname, ProbeTimeout timeout) const {
    const auto lookup = lookUp(hostname, AI_CANONNAME, deadlineAfter(timeout));
    if (std::holds_alternative<TimedOut>(lookup)) {
        dnsLog().info("DNS test got TIMEOUT");
        return false;
    }
    const auto& found = std::get<Lookup>(lookup);
    if (found.code != 0) {
        dnsLog().info("DNS test got ERROR: %{public}s", "errorOccurred(" + quoted(lookupFailureText(found)) + ")");
        return false;
    }
    dnsLog().info("DNS test got RESULT: %{public}s", found.addresses.empty() ? "noRecordFound" : "recordFound");
    return true;
}

fnd::URL ProbeTargets::fileURL() {
    return common::supportDirectory().appendingPathComponent("ConnectivityProbes.plist");
}

ProbeTargets ProbeTargets::read() {
    const auto& logger = connectivityLog();
    const std::string path = fileURL().path();
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT)
            logger.error("Unable to read probe targets from %{public}s: %{public}s", path, std::strerror(errno));
        return {};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != 0 && status.st_uid != ::geteuid()) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logger.error("Ignoring probe targets in %{public}s: not a regular file that only its owner (root) can write",
                     path);
        return {};
    }
    try {
        // Read through the checked descriptor, not the path, so the file cannot be swapped in between.
        return fnd::decodePropertyList<ProbeTargets>(fnd::readFile("/proc/self/fd/" + std::to_string(file.get())));
    } catch (const std::exception& e) {
        logger.error("Ignoring probe targets in %{public}s: %{public}@", path, e);
        return {};
    }
}

}  // namespace tarvelon::app
