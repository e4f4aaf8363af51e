#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/file_descriptor.h"
#include "platform/security/code_signing.h"

namespace tarvelon::platform::xpc {

// The process at the other end of a connection, held by a descriptor of its /proc folder. The
// descriptor stays with that very process: once it has ended, nothing can be read through it, even
// when its pid has been taken by a later process. A process's pid and its folder's descriptor are
// all that names it from outside; whether it still runs the program it was checked to run is what
// `runs` tells.
class PeerProcess {
public:
    // The process, and what it runs now.
    struct Sighting {
        std::shared_ptr<const PeerProcess> process;
        std::shared_ptr<const security::RunningExecutable> executable;
    };
    // The live process with this pid, from a small cache of recent peers (a steady caller is opened
    // once, not once per connection); none when there is no such process or it cannot be inspected.
    static std::optional<Sighting> of(pid_t pid);

    PeerProcess(pid_t pid, foundation::FileDescriptor folder) : pid_(pid), folder_(std::move(folder)) {}

    pid_t pid() const { return pid_; }
    // What the process runs now; null once it has ended. The path is read again only when the file
    // (device, inode, times) is not the one seen last.
    std::shared_ptr<const security::RunningExecutable> executable() const;
    // Whether the process still runs, and runs the same file (device and inode) as `executable`.
    bool runs(const security::RunningExecutable& executable) const;

private:
    pid_t pid_;
    foundation::FileDescriptor folder_;
    mutable std::mutex mutex_;  // guards last_
    mutable std::shared_ptr<const security::RunningExecutable> last_;
};

}  // namespace tarvelon::platform::xpc
