#include "common/permissions/full_disk_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/bundle.h"
#include "platform/foundation/root_path.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

namespace fnd = tarvelon::platform::foundation;

std::string fullDiskAccessProbePath() { return fnd::rootedPath("/Library/Preferences/com.apple.TimeMachine.plist"); }

bool hasFullDiskAccess() {
    const std::string path = fullDiskAccessProbePath();
    const auto identifier = fnd::Bundle::main().bundleIdentifier();
    const platform::oslog::Logger logger(identifier.value_or(""), "full-disk-access");
    logger.info("Bundle ID %s is checking for Full Disk Access", identifier.value_or("<unknown>"));

    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            logger.info("File com.apple.TimeMachine.plist unexpectedly missing, FDA check failed");
        } else {
            logger.info("Could not get file handle for com.apple.TimeMachine.plist; FDA is not enabled");
        }
        return false;
    }
    char byte = 0;
    ssize_t read = 0;
    do {
        read = ::read(file, &byte, 1);
    } while (read < 0 && errno == EINTR);
    const int error = errno;
    ::close(file);
    // A FIFO without a writer has nothing to read yet; the open itself proved the grant.
    if (read < 0 && error != EAGAIN) {
        logger.info("Failed to read from com.apple.TimeMachine.plist: %{public}s", std::string(std::strerror(error)));
        return false;
    }
    logger.info("Successfully read from com.apple.TimeMachine.plist");
    return true;
}

}  // namespace tarvelon::common
