#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/security/code_signing.h"
#include "platform/xpc/transport.h"

namespace tarvelon::platform::xpc {

// What one end of a connection demands of the process at the other end, checked on every
// connection from the credentials the kernel recorded for it. A requirement on the process's code
// judges `peer.executable` when it is given (the program the checking side recorded), and reads
// /proc by pid only without it.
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

// The same-team rule of the Mach services: the peer's code must be signed through Apple's
// certificate chain with a leaf certificate whose subject organisational unit is `teamIdentifier`.
// Throws XPCError(requirementUnavailable) when the team identifier is empty or not plain letters and
// digits (it is written into requirement text). `identities` must outlive the requirement.
std::shared_ptr<const PeerRequirement> teamRequirement(
    const std::string& teamIdentifier,
    const security::CodeIdentityProvider& identities = security::systemCodeIdentityProvider());

// The same-team rule built from this process's own team identifier, read from its own signature.
// A process without one cannot form the requirement: XPCError(requirementUnavailable), never a
// requirement that admits anyone.
std::shared_ptr<const PeerRequirement> sameTeamRequirement(
    const security::CodeIdentityProvider& identities = security::systemCodeIdentityProvider());

// Admits only peers running as root (uid 0) that also satisfy `requirement`. A code identity read
// through /proc can be borrowed by an ordinary user (running a signed binary with an injected
// library), so a link that only root processes use checks the user as well.
std::shared_ptr<const PeerRequirement> rootUserRequirement(std::shared_ptr<const PeerRequirement> requirement);

}  // namespace tarvelon::platform::xpc
