#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/foundation/typed_error.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

// The failure of a Disk Arbitration disk that has no whole disk. It has no text of its own: its
// display text (`localizedDescription()`) is the platform's generic one.
struct DADisk {
    enum class Errors { unableToObtainWholeDisk };
    using Failure = platform::foundation::UndescribedError<Errors>;
    static Failure error(Errors value);
};

// Unmounts and ejects the disk image behind a mounted volume. The file-system specific knowledge
// lives in its planners (disk_image_planners.h).
class DiskImageRemediator {
public:
    class Planner;
    class APFSPlanner;
    class HFSPlanner;

    enum class ErrorCase {
        unsupportedFileSystemType,
        unableToCreateDiskFromIOMedia,
        unableToObtainDisk,
        unableToObtainSupportingDisk,
        unmountFailed,
        ejectFailed,
        ioOperationFailed,
        unableToDetermineFileSystemType,
        unableToCreateSession,
        ejectInProgress,
    };

    // A failure of a remediation; `what()` is its text, which every caller shows or stores.
    class Errors : public platform::foundation::TypedError<ErrorCase> {
    public:
        static Errors unsupportedFileSystemType(const std::string& type);
        static Errors unableToCreateDiskFromIOMedia(const std::string& mediaPath);
        static Errors unableToObtainDisk(const std::string& volumePath);
        static Errors unableToObtainSupportingDisk(const std::string& volumePath);
        static Errors unmountFailed(std::optional<std::string> message);
        static Errors ejectFailed(std::optional<std::string> message);
        static Errors ioOperationFailed(std::optional<std::string> message, std::optional<std::int32_t> errorCode);
        static Errors unableToDetermineFileSystemType(const std::string& volumePath);
        static Errors unableToCreateSession();
        static Errors ejectInProgress();

        // The text payload of the cases that carry one (type, path or message).
        const std::optional<std::string>& message() const { return message_; }
        std::optional<std::int32_t> errorCode() const { return errorCode_; }

    private:
        Errors(ErrorCase value, const std::string& text, std::optional<std::string> message,
               std::optional<std::int32_t> errorCode = std::nullopt)
            : TypedError(value, text), message_(std::move(message)), errorCode_(errorCode) {}
        std::optional<std::string> message_;
        std::optional<std::int32_t> errorCode_;
    };

    // Category "disk-image-remediator", subsystem the main bundle's identifier.
    static const platform::oslog::Logger& logger();
};

// The text a remediation failure is shown and stored with: the display text of an error without
// a text of its own, else its own text.
std::string remediationErrorText(const std::exception& error);

}  // namespace tarvelon::common
