#pragma once

// The two reachability probes of every host-isolation status: can this host open a TCP connection,
// and can it resolve a name. Both are bounded by a time limit and never fail: every error and the
// time limit give false. The targets are settings (ProbeTargets), so that test and development
// machines probe only their own loopback interface.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"

namespace tarvelon::app {

// A time limit in whole seconds, as the probes take it; none: no limit.
using ProbeTimeout = std::optional<std::uint64_t>;

// The instant a time limit ends, counted from now; none without a limit.
std::optional<std::chrono::steady_clock::time_point> deadlineAfter(ProbeTimeout timeout);

// Runs `operation` on a thread of its own and returns its future. The thread is not joined: it
// holds what it needs (capture by value) and may outlive a caller that stopped waiting, which is
// how a blocking call that cannot be interrupted (name resolution) is bounded in time.
template <class Operation>
auto runDetached(Operation operation) -> std::future<std::invoke_result_t<Operation>> {
    std::packaged_task<std::invoke_result_t<Operation>()> task(std::move(operation));
    auto future = task.get_future();
    std::thread(std::move(task)).detach();
    return future;
}

// Whether the future became ready by the deadline (always waits without one).
template <class T>
bool readyBy(const std::future<T>& future, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) {
        future.wait();
        return true;
    }
    return future.wait_until(*deadline) == std::future_status::ready;
}

// The connection probe: a plain TCP connection (no data sent) to the host on the HTTP port.
class ConnectivityTest {
public:
    virtual ~ConnectivityTest() = default;
    // True only when the connection is established within the time limit.
    virtual bool testConnectivity(const std::string& host, ProbeTimeout timeout) const = 0;
};

// The name-resolution probe.
class DNSTest {
public:
    virtual ~DNSTest() = default;
    // True when the system resolver answers within the time limit, with or without addresses.
    virtual bool testDNS(const std::string& hostname, ProbeTimeout timeout) const = 0;
};

// Connects with a non-blocking socket, the wait bounded by the time limit (a host name is resolved
// first, within the same limit). Logs its outcome at info level ("connectivity-test").
class SystemConnectivityTest final : public ConnectivityTest {
public:
    // Port 80 in the daemon; tests pass a port of their own.
    explicit SystemConnectivityTest(std::uint16_t port = 80) : port_(port) {}
    bool testConnectivity(const std::string& host, ProbeTimeout timeout) const override;

private:
    std::uint16_t port_;
};

// Resolves with getaddrinfo on a helper thread, which may outlive the time limit. Logs its outcome at
// info level ("dns-test").
class SystemDNSTest final : public DNSTest {
public:
    bool testDNS(const std::string& hostname, ProbeTimeout timeout) const override;
};

// What the probes contact: settings read from the root-owned property list
// <support directory>/ConnectivityProbes.plist (keys "ConnectivityHost", "DNSHostname", each
// optional). The defaults stay on this machine; an installation that wants to test the way out
// names public targets there.
struct ProbeTargets {
    std::string connectivityHost = "127.0.0.1";
    std::string dnsHostname = "localhost";

    static constexpr auto codingFields() {
        using platform::foundation::defaulted;
        return std::tuple{defaulted("ConnectivityHost", &ProbeTargets::connectivityHost),
                          defaulted("DNSHostname", &ProbeTargets::dnsHostname)};
    }

    static platform::foundation::URL fileURL();
    // The settings file's values over the defaults. A file that is missing gives the defaults; one
    // that is not a regular file owned by root (or by the daemon's own user) and writable by its
    // owner alone, or that does not decode, is logged and gives the defaults too: the probes would
    // otherwise contact whatever another user wrote there.
    static ProbeTargets read();

    friend bool operator==(const ProbeTargets&, const ProbeTargets&) = default;
};

}  // namespace tarvelon::app
