#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/remediation/disk_image_remediation_results.h"
#include "platform/disk_arbitration/disk_arbitration.h"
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

// What the extension's mount handling and the daemon's unmount request use to eject the disk image
// behind a mounted volume; tests of those callers put a fake in its place.
class DiskImageRemediating {
public:
    virtual ~DiskImageRemediating() = default;
    // Blocks until every disk was worked on; throws the failure of the remediation as a whole.
    virtual DiskImageRemediationResults remediate(const std::string& mountPath,
                                                  const std::optional<std::string>& fileSystemType) = 0;
};

// Unmounts and ejects the disk image behind a mounted volume. The file-system specific knowledge
// lives in its planners (disk_image_planners.h).
//
// One remediation at a time: a call that arrives while another waits for Disk Arbitration is
// refused with `ejectInProgress`. The mutex guards the flag and the session only; it is never held
// while waiting. The Disk Arbitration session is made by the first remediation and kept; it
// delivers its answers on its own serial thread, which is the remediator's queue.
class DiskImageRemediator : public DiskImageRemediating {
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

    // The planners of the process, built once, in the order they are asked: "apfs", then "hfs".
    using PlannerTable = std::vector<std::pair<std::string, std::unique_ptr<const Planner>>>;
    static const PlannerTable& planners();

    DiskImageRemediator();
    ~DiskImageRemediator() override;

    // Throws the errors above, `DADisk`'s failure, or the chosen planner's failure. Failures of
    // single disks are recorded in their entries instead.
    DiskImageRemediationResults remediate(const std::string& mountPath,
                                          const std::optional<std::string>& fileSystemType) override;

    // One Disk Arbitration request each, awaited: throws `unmountFailed` or `ejectFailed` with the
    // refusal's status text.
    void tryUnmount(const platform::disk_arbitration::Disk& disk, std::uint32_t options);
    void tryEject(const platform::disk_arbitration::Disk& disk);

    bool isRemediationInProgress() const;
    // The label of the remediator's queue: "com.tarvelon.shared.DiskImageRemediator.<UUID>".
    const std::string& queueLabel() const { return queueLabel_; }
    // The session of the first remediation; none before it.
    std::shared_ptr<platform::disk_arbitration::Session> session() const;

private:
    std::shared_ptr<platform::disk_arbitration::Session> createSessionIfNeeded();
    const Planner& planner(const platform::disk_arbitration::Disk& disk, const std::string& mountPath,
                           const std::optional<std::string>& fileSystemType) const;
    // Gracefully, then by force; throws the forced attempt's failure.
    void unmount(const platform::disk_arbitration::Disk& disk);

    mutable std::mutex mutex_;  // guards inProgress_ and session_; never held across a wait
    bool inProgress_ = false;
    std::shared_ptr<platform::disk_arbitration::Session> session_;
    std::string queueLabel_;
};

// The text a remediation failure is shown and stored with: the display text of an error without
// a text of its own, else its own text.
std::string remediationErrorText(const std::exception& error);

}  // namespace tarvelon::common
