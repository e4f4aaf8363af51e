#pragma once

// Stand-in for the platform's network connections: one outbound TCP connection to a host and port,
// no TLS and no data sent, that reports its states to a handler on a serial queue. The states and
// their order are the platform's: setup, preparing, then waiting (with an error) when the attempt
// cannot go on for now (a refused connection, a name that does not resolve), ready, failed (with an
// error) when it can never succeed, and cancelled after `forceCancel`. Cancelled is final; nothing
// is reported after it, and the handler is released with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/serial_queue.h"

namespace tarvelon::platform::network {

// A connection error as the platform reports it: a POSIX or resolver code and its text.
class NetworkError : public std::runtime_error {
public:
    enum class Domain { posix, dns };
    NetworkError(Domain domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(domain), code_(code) {}
    static NetworkError posix(int code);
    static NetworkError dns(int code);

    Domain domain() const { return domain_; }
    int code() const { return code_; }

private:
    Domain domain_;
    int code_;
};

struct ConnectionState {
    enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NetworkError> error;  // waiting and failed only

    static ConnectionState of(Kind kind) { return {kind, std::nullopt}; }
    static ConnectionState waiting(NetworkError error) { return {Kind::waiting, std::move(error)}; }
    static ConnectionState failed(NetworkError error) { return {Kind::failed, std::move(error)}; }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;

    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // Set before `start`; the connection holds the handler until it is cancelled.
    void setStateUpdateHandler(StateHandler handler);
    // Begins the attempt; every state change is then delivered on `queue`. Only the first call counts.
    void start(foundation::SerialQueue queue);
    // The current state: it changes before the handler hears of it.
    ConnectionState state() const;
    // Cancels at once, without a graceful close; the handler then sees cancelled.
    void forceCancel();

protected:
    Connection(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

    // Moves to `next` and tells the handler. Ignored once cancelled, and after failed anything but
    // cancelled is ignored too. Callable from any thread.
    void report(ConnectionState next);

    // The attempt itself, started once by `start` after preparing was reported.
    virtual void begin() = 0;
    // Stops the attempt and releases its resources; called once, by `forceCancel`.
    virtual void abort() {}

private:
    const std::string host_;
    const std::uint16_t port_;
    mutable std::mutex mutex_;  // guards everything below
    ConnectionState state_;
    StateHandler handler_;
    std::optional<foundation::SerialQueue> queue_;
};

// A real TCP connection: the host is resolved with the system resolver and connected with a
// non-blocking socket. A host that is empty or holds a NUL fails at once (invalid argument) rather
// than naming some other host.
std::shared_ptr<Connection> makeTCPConnection(std::string host, std::uint16_t port);

// How probes obtain connections, so tests can hand them scripted ones.
using ConnectionFactory = std::function<std::shared_ptr<Connection>(const std::string& host, std::uint16_t port)>;

// A connection whose states a test sets: `start` reports preparing and then the script's states in
// order, then waits for `enter`. Records whether it was force-cancelled.
class ScriptedConnection final : public Connection {
public:
    static std::shared_ptr<ScriptedConnection> make(std::string host, std::uint16_t port,
                                                    std::vector<ConnectionState> script);

    void enter(ConnectionState next) { report(std::move(next)); }
    bool wasForceCancelled() const;

private:
    ScriptedConnection(std::string host, std::uint16_t port, std::vector<ConnectionState> script)
        : Connection(std::move(host), port), script_(std::move(script)) {}
    void begin() override;
    void abort() override;

    std::vector<ConnectionState> script_;
    mutable std::mutex mutex_;  // guards forceCancelled_
    bool forceCancelled_ = false;
};

}  // namespace tarvelon::platform::network
