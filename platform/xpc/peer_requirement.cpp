#include "platform/xpc/peer_requirement.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

std::shared_ptr<const PeerRequirement> executableRequirement(std::string path) {
    return std::make_shared<ExecutableRequirement>(std::move(path));
}

}  // namespace tarvelon::platform::xpc
