#pragma once

// The application's own client of the daemon's SysextService: the status, extension and
// preauthorisation commands, and the setup wizard's service inside the daemon, reach the daemon
// through a DaemonConnection.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/foundation/typed_error.h"
#include "platform/oslog/logger.h"
#include "tarvelon/agent/darwin/v1/sysext_service.grpc.pb.h"

namespace tarvelon::app {

class DaemonChannel;

// A call that did not end with a reply: its gRPC status. Rendered "<code> (<number>): <message>",
// as "unavailable (14): Connection refused".
class DaemonCallError : public std::runtime_error {
public:
    explicit DaemonCallError(grpc::Status status);
    const grpc::Status& status() const { return status_; }

private:
    grpc::Status status_;
};

// The client of one connection: each call waits for a usable connection (30 s by default), then
// runs with the default call options (no deadline, no metadata, no compression) and returns the
// reply or throws DaemonCallError. A value: copies share the connection's channel and calls run
// independently of each other. Domain failures come back in the reply's `error`, not as throws.
class SysextServiceAsyncClient {
public:
    agent::darwin::v1::CheckSysextStatusResponse CheckSysextStatus(
        const agent::darwin::v1::CheckSysextStatusRequest& request) const;
    agent::darwin::v1::InstallSysextResponse InstallSysext(
        const agent::darwin::v1::InstallSysextRequest& request) const;
    agent::darwin::v1::PreauthorizeNetworkFilterResponse PreauthorizeNetworkFilter(
        const agent::darwin::v1::PreauthorizeNetworkFilterRequest& request) const;

    // The channel the calls use; none once the connection was closed.
    std::shared_ptr<grpc::Channel> channel() const;

private:
    friend class DaemonConnection;
    explicit SysextServiceAsyncClient(std::shared_ptr<DaemonChannel> channel) : channel_(std::move(channel)) {}

    std::shared_ptr<DaemonChannel> channel_;
};

// One connection to the daemon socket. Construction checks the socket (it must exist and belong to
// the caller's real user, so only root passes against the daemon's socket), opens a plaintext
// channel on it (nothing is sent yet) and makes the connection the process's `current` one, which
// a SIGTERM closes: its calls in flight fail, later ones fail at once, and the shutdown handler
// runs. A SIGTERM does not end the process by itself.
//
// A connection closes when its last user (and the last copy of its client) lets go of it; `current`
// keeps only the most recent connection alive. So a caller that makes one connection per request
// leaves nothing behind, and a connection is never closed under a user except by SIGTERM.
class DaemonConnection {
public:
    // No texts of their own: rendered, an error is its case name.
    enum class Errors { socketNotFound, socketPermissionDenied };
    using Error = platform::foundation::UndescribedError<Errors>;

    // Called once the close that a SIGTERM starts has finished: null on success, else the error.
    using ShutdownHandler = std::function<void(std::exception_ptr)>;

    struct Options {
        // How long a call waits for a usable connection before it fails.
        std::chrono::milliseconds connectionWait = std::chrono::seconds(30);
    };

    // Throws Error (socket missing, or owned by another user) or FileError when the socket's
    // attributes cannot be read. A failed construction still becomes `current`, without a channel.
    static std::shared_ptr<DaemonConnection> make(platform::oslog::Logger logger,
                                                  ShutdownHandler shutdownHandler = nullptr);
    static std::shared_ptr<DaemonConnection> make(platform::oslog::Logger logger, ShutdownHandler shutdownHandler,
                                                  Options options);

    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;

    // Built on first use, then the same client. Throws std::logic_error on a connection without a
    // channel (only `current` can be one).
    const SysextServiceAsyncClient& client();

    // The rooted "/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock".
    static std::string socketPath();

private:
    DaemonConnection(platform::oslog::Logger logger, ShutdownHandler shutdownHandler);
    static void checkSocket(const std::string& path);
    // What SIGTERM does: closes `current`, whichever connection that is when it arrives.
    static void reactToSIGTERM();
    void shutDown();

    const platform::oslog::Logger logger_;
    const ShutdownHandler shutdownHandler_;
    std::mutex mutex_;  // guards channel_ and client_
    std::shared_ptr<DaemonChannel> channel_;
    std::optional<SysextServiceAsyncClient> client_;
};

}  // namespace tarvelon::app
