#include "vlib/firewall/firewall.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/format.h"
#include "vlib/resiliency/resiliency.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::firewall {

namespace {

namespace gostd = platform::gostd;
using platform::foundation::FileDescriptor;

constexpr int kAttempts = 3;
constexpr auto kPause = std::chrono::seconds(5);

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

gostd::Result<AddressList> resolve(const std::string& host, const std::string& service, int flags) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &found);
    if (status != 0) {
        return gostd::Unexpected(
            gostd::Error(gostd::Sprintf("lookup %s: %s", host, ::gai_strerror(status)), gostd::ErrorKind::dns));
    }
    return AddressList(found, &::freeaddrinfo);
}

// One TCP connection to the first address, within `limit`; closed at once.
gostd::Result<void> connectOnce(const ProbeTargets& targets, std::chrono::milliseconds limit) {
    auto addresses = resolve(targets.address, std::to_string(targets.port), AI_NUMERICSERV);
    if (!addresses) return gostd::Unexpected(addresses.error());
    const addrinfo* address = addresses->get();
    FileDescriptor socket(
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket.valid()) return gostd::Unexpected(gostd::Error::fromErrno(errno));
    if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) return gostd::Unexpected(gostd::Error::fromErrno(errno));
    pollfd ready{socket.get(), POLLOUT, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) return gostd::Unexpected(gostd::Error("i/o timeout", gostd::ErrorKind::timeout));
    if (polled < 0) return gostd::Unexpected(gostd::Error::fromErrno(errno));
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return gostd::Unexpected(gostd::Error::fromErrno(error));
    return {};
}

}  // namespace

ProbeTargets ProbeTargets::fromSettings() {
    const auto& current = settings::Get();
    return {current.probeHostName, current.publicResolverAddress, 80};
}

bool CanDns(const ProbeTargets& targets, context::Sleeper& sleeper) {
    auto result = resiliency::ConstantBackoffWithContext(
        context::Background(), kAttempts, kPause,
        [&targets]() -> gostd::Result<void> {
            auto addresses = resolve(targets.hostName, {}, 0);
            if (!addresses) return gostd::Unexpected(addresses.error());
            return {};
        },
        sleeper);
    return result.has_value();
}

bool CanConnect(const ProbeTargets& targets, context::Sleeper& sleeper, std::chrono::milliseconds connectLimit) {
    auto result = resiliency::ConstantBackoffWithContext(
        context::Background(), kAttempts, kPause, [&] { return connectOnce(targets, connectLimit); }, sleeper);
    return result.has_value();
}

bool CanDns() { return CanDns(ProbeTargets::fromSettings(), context::systemSleeper()); }

bool CanConnect() { return CanConnect(ProbeTargets::fromSettings(), context::systemSleeper()); }

}  // namespace tarvelon::vlib::firewall
