#include "common/remediation/disk_image_remediator.h"

#include <future>

#include "common/remediation/disk_image_planners.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/uuid.h"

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

namespace da = platform::disk_arbitration;

namespace {

// What a waiting request is resumed with: nothing on success, else the refusal's status text.
struct Answer {
    bool refused = false;
    std::optional<std::string> statusText;
};

// The context handed to Disk Arbitration with a request; the callback fulfils it exactly once.
struct Waiter {
    std::promise<Answer> promise;
};

void answer(const char* entered, const da::Dissenter* dissenter, void* context) {
    const auto& log = DiskImageRemediator::logger();
    log.info(entered);
    auto* waiter = static_cast<Waiter*>(context);
    if (waiter == nullptr) {
        log.error("ctxPtr was nil, cannot resume continuation");
        return;
    }
    if (dissenter != nullptr) {
        log.info("Returning failure with status %{public}s", dissenter->statusString.value_or("no status"));
        waiter->promise.set_value(Answer{true, dissenter->statusString});
        return;
    }
    log.info("Returning success");
    waiter->promise.set_value(Answer{});
}

// Makes one request and waits for its answer. The waiter outlives the callback: the stand-in
// answers every request exactly once, also when the session ends first.
template <class Request>
Answer await(Request&& request, const char* entered) {
    Waiter waiter;
    auto future = waiter.promise.get_future();
    request([entered](const da::Disk&, const da::Dissenter* dissenter,
                      void* context) { answer(entered, dissenter, context); },
            &waiter);
    return future.get();
}

}  // namespace

const DiskImageRemediator::PlannerTable& DiskImageRemediator::planners() {
    static const PlannerTable table = [] {
        PlannerTable built;
        built.emplace_back("apfs", std::make_unique<const APFSPlanner>());
        built.emplace_back("hfs", std::make_unique<const HFSPlanner>());
        return built;
    }();
    return table;
}

DiskImageRemediator::DiskImageRemediator()
    : queueLabel_("com.tarvelon.shared.DiskImageRemediator." + platform::foundation::makeUUIDString()) {}

DiskImageRemediator::~DiskImageRemediator() = default;

bool DiskImageRemediator::isRemediationInProgress() const {
    std::lock_guard lock(mutex_);
    return inProgress_;
}

std::shared_ptr<da::Session> DiskImageRemediator::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

std::shared_ptr<da::Session> DiskImageRemediator::createSessionIfNeeded() {
    std::lock_guard lock(mutex_);
    if (!session_) {
        session_ = da::Session::create();
        if (!session_) throw Errors::unableToCreateSession();
    }
    return session_;
}

const DiskImageRemediator::Planner& DiskImageRemediator::planner(
    const da::Disk& disk, const std::string& mountPath, const std::optional<std::string>& fileSystemType) const {
    const auto& table = planners();
    if (fileSystemType) {
        for (const auto& [key, planner] : table) {
            if (key == *fileSystemType) return *planner;
        }
        throw Errors::unsupportedFileSystemType(*fileSystemType);
    }
    for (const auto& [key, planner] : table) {
        if (planner->canHandle(disk)) return *planner;
    }
    throw Errors::unableToDetermineFileSystemType(mountPath);
}

DiskImageRemediationResults DiskImageRemediator::remediate(const std::string& mountPath,
                                                           const std::optional<std::string>& fileSystemType) {
    {
        std::lock_guard lock(mutex_);
        if (inProgress_) {
            logger().error("A remediation is already in progress");
            throw Errors::ejectInProgress();
        }
        inProgress_ = true;
    }
    // Cleared however the remediation ends.
    struct ClearFlag {
        DiskImageRemediator& remediator;
        ~ClearFlag() {
            std::lock_guard lock(remediator.mutex_);
            remediator.inProgress_ = false;
        }
    } clearFlag{*this};

    logger().info("Received unmount/eject request for disk mounted at %{public}s", mountPath);
    const auto session = createSessionIfNeeded();

    // The path is only looked up as a volume path; a trailing "/" marks a directory URL.
    const bool isDirectory = !mountPath.empty() && mountPath.back() == '/';
    const auto disk = da::Disk::fromVolumePath(session, platform::foundation::URL::fileURL(mountPath, isDirectory));
    if (!disk) {
        logger().error("Unable to obtain disk object for volume path %{public}s", mountPath);
        throw Errors::unableToObtainDisk(mountPath);
    }

    const Planner& chosen = planner(*disk, mountPath, fileSystemType);
    logger().info("Using planner: %{public}s", std::string(chosen.name()));

    DiskImageRemediationResults results;
    results.diskImageURL = chosen.diskImageURL(*disk);
    if (results.diskImageURL) {
        logger().info("Found disk image URL: %{public}s", results.diskImageURL->absoluteString());
    } else {
        logger().info("Could not find disk image URL");
    }

    const auto wholeDisk = disk->wholeDisk();
    if (!wholeDisk) throw DADisk::error(DADisk::Errors::unableToObtainWholeDisk);
    std::vector<da::Disk> work{*wholeDisk};
    for (auto& supporting : chosen.supportingDisks(*disk, session)) work.push_back(std::move(supporting));

    for (const auto& target : work) {
        if (const auto description = target.description()) {
            logger().info("Attempting to unmount and eject whole disk: %{public}@", *description);
        }
        DiskImageRemediationResults::DiskResult entry(target);
        try {
            unmount(target);
        } catch (const std::exception& failure) {
            logger().error("Failed to unmount disk: %{public}@", failure);
            entry.errorMessage = remediationErrorText(failure);
            results.disks.push_back(std::move(entry));
            continue;
        }
        try {
            tryEject(target);
        } catch (const std::exception& failure) {
            logger().error("Failed to unmount disk: %{public}@", failure);
            entry.errorMessage = remediationErrorText(failure);
            results.disks.push_back(std::move(entry));
            continue;
        }
        logger().info("Success!");
        results.disks.push_back(std::move(entry));
    }
    logger().info("Successfully unmounted/ejected %ld disks", static_cast<long>(work.size()));
    return results;
}

void DiskImageRemediator::unmount(const da::Disk& disk) {
    logger().info("Attempting to unmount disk gracefully");
    try {
        tryUnmount(disk, da::kDADiskUnmountOptionWhole);
        logger().info("Graceful unmount succeeded");
        return;
    } catch (const Errors&) {
        logger().info("Graceful unmount failed, falling back to force unmount");
    }
    tryUnmount(disk, da::kDADiskUnmountOptionWhole | da::kDADiskUnmountOptionForce);
}

void DiskImageRemediator::tryUnmount(const da::Disk& disk, std::uint32_t options) {
    const Answer result =
        await([&](da::Disk::Callback callback, void* context) { disk.unmount(options, std::move(callback), context); },
              "Entered unmount callback");
    if (result.refused) throw Errors::unmountFailed(result.statusText);
}

void DiskImageRemediator::tryEject(const da::Disk& disk) {
    const Answer result =
        await([&](da::Disk::Callback callback,
                  void* context) { disk.eject(da::kDADiskEjectOptionDefault, std::move(callback), context); },
              "Entered eject callback");
    if (result.refused) throw Errors::ejectFailed(result.statusText);
}

}  // namespace tarvelon::common
