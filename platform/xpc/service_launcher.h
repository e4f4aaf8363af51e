#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/xpc/transport.h"

namespace tarvelon::platform::xpc {

// Starts an XPC service on demand, as the platform does when a message is sent to a service that
// is not running: when its socket does not answer, the service's executable is started (in a
// session of its own, standard input and output on /dev/null, standard error kept for its log) and the connection is
// retried until it answers. Launches of one executable are serialised process-wide, so concurrent callers never start
// two copies.
class ServiceLauncher {
public:
    explicit ServiceLauncher(std::string executablePath,
                             std::chrono::milliseconds readyTimeout = std::chrono::seconds(10));

    // A connection to the socket; unreachable, saying why, when the service cannot be started or
    // does not answer in time.
    TransportResult<FileDescriptor> connect(const std::string& socketPath) const;

    const std::string& executablePath() const { return executablePath_; }
    // The process this launcher's executable was last started as by this process, or 0.
    pid_t launchedProcess() const;

    struct Shared;

private:
    std::string executablePath_;
    std::chrono::milliseconds readyTimeout_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvelon::platform::xpc
