#include "common/remediation/disk_image_remediator.h"

#include "platform/foundation/bundle.h"

namespace tarvelon::common {

namespace {

std::string orNoMessage(const std::optional<std::string>& message) { return message ? *message : "<no message>"; }

}  // namespace

DADisk::Failure DADisk::error(Errors value) {
    // The type name as the platform spells it in its generic text.
    return Failure(value, "unableToObtainWholeDisk", "Tarvelon.DADisk.Errors");
}

using Errors = DiskImageRemediator::Errors;
using Case = DiskImageRemediator::ErrorCase;

Errors Errors::unsupportedFileSystemType(const std::string& type) {
    return Errors(Case::unsupportedFileSystemType, "unsupported file system type: " + type, type);
}

Errors Errors::unableToCreateDiskFromIOMedia(const std::string& mediaPath) {
    return Errors(Case::unableToCreateDiskFromIOMedia, "unable to create disk from IOMedia at path: " + mediaPath,
                  mediaPath);
}

Errors Errors::unableToObtainDisk(const std::string& volumePath) {
    return Errors(Case::unableToObtainDisk, "unable to obtain disk at path: " + volumePath, volumePath);
}

Errors Errors::unableToObtainSupportingDisk(const std::string& volumePath) {
    return Errors(Case::unableToObtainSupportingDisk, "unable to obtain supporting disk at path: " + volumePath,
                  volumePath);
}

Errors Errors::unmountFailed(std::optional<std::string> message) {
    const std::string text = "unmount failed with message: " + orNoMessage(message);
    return Errors(Case::unmountFailed, text, std::move(message));
}

Errors Errors::ejectFailed(std::optional<std::string> message) {
    const std::string text = "eject failed with message: " + orNoMessage(message);
    return Errors(Case::ejectFailed, text, std::move(message));
}

Errors Errors::ioOperationFailed(std::optional<std::string> message, std::optional<std::int32_t> errorCode) {
    const std::string code = errorCode ? std::to_string(*errorCode) : "<unknown>";
    const std::string text = "IO operation failed with error code " + code + " and message: " + orNoMessage(message);
    return Errors(Case::ioOperationFailed, text, std::move(message), errorCode);
}

Errors Errors::unableToDetermineFileSystemType(const std::string& volumePath) {
    return Errors(Case::unableToDetermineFileSystemType, "unable to determine file system type at path: " + volumePath,
                  volumePath);
}

Errors Errors::unableToCreateSession() {
    return Errors(Case::unableToCreateSession, "unable to create Disk Arbitration session", std::nullopt);
}

Errors Errors::ejectInProgress() {
    return Errors(Case::ejectInProgress, "an eject is already in progress", std::nullopt);
}

const platform::oslog::Logger& DiskImageRemediator::logger() {
    static const platform::oslog::Logger instance(platform::foundation::Bundle::main().bundleIdentifier().value_or(""),
                                                  "disk-image-remediator");
    return instance;
}

std::string remediationErrorText(const std::exception& error) {
    if (const auto* undescribed = dynamic_cast<const DADisk::Failure*>(&error)) {
        return undescribed->localizedDescription();
    }
    return error.what();
}

}  // namespace tarvelon::common
