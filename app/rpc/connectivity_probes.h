#pragma once

// The two reachability probes of every host-isolation status: can this host open a TCP connection,
// and can it resolve a name. Both are bounded by a time limit and never fail: every error and the
// time limit give false, with one info line saying which. A probe that cannot be interrupted (a
// hanging resolver) costs a thread until it ends, never the caller's time. The targets are settings (ProbeTargets), so
// that test and development machines probe only their own loopback interface.

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/foundation/coding.h"
#include "platform/foundation/serial_queue.h"
#include "platform/foundation/url.h"
#include "platform/network/connection.h"

namespace tarvelon::app {

// A time limit in whole seconds, as the probes take it; none: no limit.
using ProbeTimeout = std::optional<std::uint64_t>;

// The instant a time limit ends, counted from now; none without a limit.
std::optional<std::chrono::steady_clock::time_point> deadlineAfter(ProbeTimeout timeout);

// Runs `work` on one of the probes' threads. The threads are kept between calls (two of them, one
// per probe of a status); when every thread is busy, a new one starts at once, so that a probe that
// does not end (a hanging resolver) never delays another, and it ends when it next finds no work.
// The threads are never joined: a caller that stopped waiting leaves its probe to finish there.
void postToProbeThreads(std::function<void()> work);

// Runs `operation` on the probes' threads and returns its future. It holds what it needs (capture by
// value) and may outlive a caller that stopped waiting, which is how a probe that does not bound
// itself is kept from holding up a reply.
template <class Operation>
auto runOnProbeThreads(Operation operation) -> std::future<std::invoke_result_t<Operation>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Operation>()>>(std::move(operation));
    auto future = task->get_future();
    postToProbeThreads([task] { (*task)(); });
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

// The error of an attempt that was cancelled, by the caller or by the connection's own end.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("CancellationError()") {}
};

// What `ConnectivityTest` connects with: the daemon's are port 80 and real TCP connections; tests
// pass a loopback port or scripted connections.
struct ConnectionOptions {
    std::uint16_t port = 80;
    platform::network::ConnectionFactory makeConnection = platform::network::makeTCPConnection;
};

// One TCP connection attempt (no data sent) to a host on the HTTP port. A new object serves one
// probe; the connection's state handler holds it for as long as the connection keeps the handler.
class ConnectivityTest : public std::enable_shared_from_this<ConnectivityTest> {
public:
    using Options = ConnectionOptions;

    static std::shared_ptr<ConnectivityTest> make(std::string hostAddress, Options options = {});

    const std::string& hostAddress() const { return hostAddress_; }

    // Returns once the connection is ready; throws the connection's NetworkError when it went to
    // waiting or failed, and CancellationError when it was cancelled, which a stop request on
    // `stop` does.
    void test(std::stop_token stop = {});

    // True only when `test()` completed normally within the time limit. Never throws.
    static bool testConnectivity(const std::string& host, ProbeTimeout timeout, const Options& options = {});

private:
    ConnectivityTest(std::string hostAddress, Options options)
        : hostAddress_(std::move(hostAddress)), options_(std::move(options)) {}

    // The queue the connection reports on, made on first use and then kept.
    platform::foundation::SerialQueue connectionQueue();
    void stateChanged(const platform::network::ConnectionState& state);
    static void close(platform::network::Connection& connection);

    const std::string hostAddress_;
    const Options options_;
    std::mutex mutex_;  // guards connectionQueue_ and continuation_
    std::optional<platform::foundation::SerialQueue> connectionQueue_;
    // The pending completion of the running test; taken by the first state that ends it.
    std::shared_ptr<std::promise<void>> continuation_;
};

// The system resolver, or a test's: getaddrinfo and freeaddrinfo with the C library's contract
// (errno holds the cause of EAI_SYSTEM).
struct Resolver {
    std::function<int(const char* node, const addrinfo& hints, addrinfo** result)> getAddressInfo;
    std::function<void(addrinfo* list)> freeAddressInfo;

    static Resolver system();
};

// One name lookup through the resolver.
class DNSTest {
public:
    enum class TestResult { recordFound, noRecordFound };

    // The resolver's failure, carrying its message text only.
    class TestError : public std::runtime_error {
    public:
        static TestError errorOccurred(std::string message) { return TestError(std::move(message)); }
        const std::string& message() const { return message_; }
        // errorOccurred("<message as a quoted, escaped literal>")
        std::string description() const;

    private:
        explicit TestError(std::string message);
        std::string message_;
    };

    explicit DNSTest(std::string hostname, Resolver resolver = Resolver::system());

    const std::string& hostname() const { return hostname_; }
    const addrinfo& hints() const { return hints_; }

    // Blocks for the resolver. Throws TestError on its failure, and for a host name that is empty
    // or holds a NUL, which would otherwise name some other host.
    TestResult performLookup() const;

    // True when the lookup answered within the time limit, with or without an address; a lookup
    // still running at the limit finishes on its own thread and is ignored. Never throws.
    static bool testDNS(const std::string& hostname, ProbeTimeout timeout, Resolver resolver = Resolver::system());

private:
    const std::string hostname_;
    const Resolver resolver_;
    addrinfo hints_{};
};

// "recordFound" or "noRecordFound".
const char* description(DNSTest::TestResult result);

// The two flags of every host-isolation status.
struct ConnectivityStatus {
    bool canConnect = false;
    bool canDNS = false;

    // ConnectivityStatus(canConnect: true, canDNS: false)
    std::string description() const;
    friend bool operator==(const ConnectivityStatus&, const ConnectivityStatus&) = default;
};

// The seams through which the daemon runs the probes, so its handlers can be tested with set answers.
class ConnectivityProbe {
public:
    virtual ~ConnectivityProbe() = default;
    virtual bool testConnectivity(const std::string& host, ProbeTimeout timeout) const = 0;
};

class DNSProbe {
public:
    virtual ~DNSProbe() = default;
    virtual bool testDNS(const std::string& hostname, ProbeTimeout timeout) const = 0;
};

class SystemConnectivityProbe final : public ConnectivityProbe {
public:
    explicit SystemConnectivityProbe(ConnectivityTest::Options options = {}) : options_(std::move(options)) {}
    bool testConnectivity(const std::string& host, ProbeTimeout timeout) const override {
        return ConnectivityTest::testConnectivity(host, timeout, options_);
    }

private:
    ConnectivityTest::Options options_;
};

class SystemDNSProbe final : public DNSProbe {
public:
    explicit SystemDNSProbe(Resolver resolver = Resolver::system()) : resolver_(std::move(resolver)) {}
    bool testDNS(const std::string& hostname, ProbeTimeout timeout) const override {
        return DNSTest::testDNS(hostname, timeout, resolver_);
    }

private:
    Resolver resolver_;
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
