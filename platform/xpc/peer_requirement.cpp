#include "platform/xpc/peer_requirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/xpc/xpc_error.h"

namespace tarvelon::platform::xpc {

namespace {

class ExecutableRequirement final : public PeerRequirement {
public:
    explicit ExecutableRequirement(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> rejectionReason(const PeerCredentials& peer) const override {
        struct stat expected;
        if (::stat(path_.c_str(), &expected) != 0) {
            return "cannot inspect " + path_ + ": " + std::strerror(errno);
        }
        if (peer.executable) {
            if (peer.executable->isFile(expected)) return std::nullopt;
            return "pid " + std::to_string(peer.pid) + " does not run " + path_;
        }
        struct stat actual;
        const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
        if (::stat(exe.c_str(), &actual) != 0) {
            return "cannot inspect the executable of pid " + std::to_string(peer.pid) + ": " + std::strerror(errno);
        }
        if (actual.st_dev != expected.st_dev || actual.st_ino != expected.st_ino) {
            return "pid " + std::to_string(peer.pid) + " does not run " + path_;
        }
        return std::nullopt;
    }

    std::string description() const override { return "executable " + path_; }

private:
    std::string path_;
};

class CodeSigningRequirement final : public PeerRequirement {
public:
    CodeSigningRequirement(std::shared_ptr<const security::CodeRequirement> requirement,
                           const security::CodeIdentityProvider& identities)
        : requirement_(std::move(requirement)), identities_(identities) {}

    std::optional<std::string> rejectionReason(const PeerCredentials& peer) const override {
        std::string path;
        const security::OSStatus status =
            identities_.checkProcess(peer.pid, peer.executable.get(), *requirement_, path);
        if (status == security::errSecSuccess) return std::nullopt;
        return "pid " + std::to_string(peer.pid) + (path.empty() ? "" : " (" + path + ")") + ": " +
               security::copyErrorMessageString(status).value_or("status " + std::to_string(status));
    }

    std::string description() const override { return requirement_->text(); }

private:
    std::shared_ptr<const security::CodeRequirement> requirement_;
    const security::CodeIdentityProvider& identities_;
};

class RootUserRequirement final : public PeerRequirement {
public:
    explicit RootUserRequirement(std::shared_ptr<const PeerRequirement> inner) : inner_(std::move(inner)) {}

    std::optional<std::string> rejectionReason(const PeerCredentials& peer) const override {
        if (peer.uid != 0) {
            return "pid " + std::to_string(peer.pid) + " runs as uid " + std::to_string(peer.uid) + ", not root";
        }
        return inner_->rejectionReason(peer);
    }

    std::string description() const override { return "root and " + inner_->description(); }

private:
    std::shared_ptr<const PeerRequirement> inner_;
};

bool isPlainTeamIdentifier(const std::string& team) {
    if (team.empty()) return false;
    for (const char c : team) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const PeerRequirement> teamRequirement(const std::string& teamIdentifier,
                                                       const security::CodeIdentityProvider& identities) {
    if (!isPlainTeamIdentifier(teamIdentifier)) {
        throw XPCError(XPCErrorKind::requirementUnavailable, "invalid team identifier \"" + teamIdentifier + "\"");
    }
    const auto compilation = security::CodeRequirement::create(
        "anchor apple generic and certificate leaf[subject.OU] = \"" + teamIdentifier + "\"");
    if (compilation.status != security::errSecSuccess) {
        throw XPCError(XPCErrorKind::requirementUnavailable, compilation.errorDetail);
    }
    return std::make_shared<CodeSigningRequirement>(compilation.requirement, identities);
}

std::shared_ptr<const PeerRequirement> sameTeamRequirement(const security::CodeIdentityProvider& identities) {
    security::CodeIdentity self;
    const security::OSStatus status = identities.codeForProcess(::getpid(), self);
    if (status != security::errSecSuccess) {
        throw XPCError(XPCErrorKind::requirementUnavailable,
                       "cannot read this process's signature: " +
                           security::copyErrorMessageString(status).value_or(std::to_string(status)));
    }
    if (!self.signature || !self.signature->teamIdentifier || self.signature->teamIdentifier->empty()) {
        throw XPCError(XPCErrorKind::requirementUnavailable, "this process's signature has no team identifier");
    }
    return teamRequirement(*self.signature->teamIdentifier, identities);
}

std::shared_ptr<const PeerRequirement> executableRequirement(std::string path) {
    return std::make_shared<ExecutableRequirement>(std::move(path));
}

std::shared_ptr<const PeerRequirement> rootUserRequirement(std::shared_ptr<const PeerRequirement> requirement) {
    if (!requirement) throw std::invalid_argument("rootUserRequirement needs a requirement to add to");
    return std::make_shared<RootUserRequirement>(std::move(requirement));
}

}  // namespace tarvelon::platform::xpc
