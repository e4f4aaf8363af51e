#pragma once

// `daemonctl run`: the launch daemon. Serves SysextService on its socket, starts the extension
// updater and the setup wizard's XPC service, and parks the main thread until SIGINT or SIGTERM
// runs the signal actions and ends the process.

#include <stdexcept>
#include <string>

namespace tarvelon::app {

// Raised when the socket's permissions cannot be set after the bind.
class PermissionError : public std::runtime_error {
public:
    enum class Kind { permissionChangeFailed };
    explicit PermissionError(Kind kind) : std::runtime_error("permissionChangeFailed"), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The rooted "/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock".
std::string daemonSocketPath();

// Never returns; throws only when a stale entry at the socket path cannot be removed.
[[noreturn]] void runDaemon();

}  // namespace tarvelon::app
