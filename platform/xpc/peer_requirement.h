#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/xpc/transport.h"

namespace tarvelon::platform::xpc {

// What one end of a connection demands of the process at the other end, checked on every
// connection from the credentials the kernel recorded for it.
class PeerRequirement {
public:
    virtual ~PeerRequirement() = default;
    // None when the peer is admitted; otherwise why it is not.
    virtual std::optional<std::string> rejectionReason(const PeerCredentials& peer) const = 0;
    virtual std::string description() const = 0;
};

// Admits only processes running the executable file at `path` (the same file, by device and
// inode, as /proc/<pid>/exe names). Used where the platform would rely on an XPC service being
// reachable only from its own application.
std::shared_ptr<const PeerRequirement> executableRequirement(std::string path);

}  // namespace tarvelon::platform::xpc
