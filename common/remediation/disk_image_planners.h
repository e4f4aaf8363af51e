#pragma once

// How a mounted volume hangs together with the disk image that carries it, per file-system family:
// which planner serves a volume, which further whole disks belong to the image, and where the
// registry keeps the image file's URL.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/remediation/disk_image_remediator.h"
#include "platform/disk_arbitration/disk_arbitration.h"
#include "platform/foundation/url.h"
#include "platform/iokit/registry.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

// A restartable walk over the registry from a base entry: every pass has its own iterator.
class RegistrySearch {
public:
    enum class Direction { parents, children };

    // One pass; entries come in the registry's order. A pass whose iterator could not be created,
    // or that the registry invalidated, ends.
    class Iterator {
    public:
        explicit Iterator(platform::iokit::Iterator handle) : handle_(std::move(handle)) {}
        std::optional<platform::iokit::RegistryEntry> next();

    private:
        platform::iokit::Iterator handle_;
    };

    // Checks with a trial iterator that the walk can be made: throws `ioOperationFailed` with
    // "could not create iterator" and the result code when it cannot.
    RegistrySearch(platform::iokit::RegistryEntry baseEntry, std::string plane, Direction direction);

    Iterator makeIterator() const;

    const platform::iokit::RegistryEntry& baseEntry() const { return baseEntry_; }
    const std::string& plane() const { return plane_; }
    Direction direction() const { return direction_; }

private:
    std::uint32_t options() const;

    platform::iokit::RegistryEntry baseEntry_;
    std::string plane_;
    Direction direction_;
};

// The disk passed in is the Disk Arbitration disk of the mounted volume, not its whole disk.
class DiskImageRemediator::Planner {
public:
    virtual ~Planner() = default;
    // The planner's type name ("APFSPlanner"), as the remediator logs it.
    virtual std::string_view name() const = 0;
    virtual bool canHandle(const platform::disk_arbitration::Disk& disk) const = 0;
    // The whole disks of the image beyond the volume's own, made in `session`; may throw.
    virtual std::vector<platform::disk_arbitration::Disk> supportingDisks(
        const platform::disk_arbitration::Disk& disk,
        const std::shared_ptr<platform::disk_arbitration::Session>& session) const = 0;
    // The image file's URL: "DiskImageURL" on the volume's media or, failing that, its ancestors.
    std::optional<platform::foundation::URL> diskImageURL(const platform::disk_arbitration::Disk& disk) const;
};

// APFS volumes: the image is the "Apple Disk Image Media" ancestor of the container's media.
class DiskImageRemediator::APFSPlanner : public DiskImageRemediator::Planner {
public:
    APFSPlanner();
    std::string_view name() const override { return "APFSPlanner"; }
    bool canHandle(const platform::disk_arbitration::Disk& disk) const override;
    std::vector<platform::disk_arbitration::Disk> supportingDisks(
        const platform::disk_arbitration::Disk& disk,
        const std::shared_ptr<platform::disk_arbitration::Session>& session) const override;

private:
    platform::oslog::Logger logger_;
};

// HFS volumes: the image's media is the disk-image controller's descendant whose "Content" equals
// the volume's.
class DiskImageRemediator::HFSPlanner : public DiskImageRemediator::Planner {
public:
    HFSPlanner();
    std::string_view name() const override { return "HFSPlanner"; }
    bool canHandle(const platform::disk_arbitration::Disk& disk) const override;
    std::vector<platform::disk_arbitration::Disk> supportingDisks(
        const platform::disk_arbitration::Disk& disk,
        const std::shared_ptr<platform::disk_arbitration::Session>& session) const override;

private:
    platform::oslog::Logger logger_;
};

}  // namespace tarvelon::common
