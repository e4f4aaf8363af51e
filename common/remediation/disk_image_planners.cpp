#include "common/remediation/disk_image_planners.h"

#include "platform/foundation/bundle.h"

namespace tarvelon::common {

namespace {

namespace fnd = platform::foundation;
namespace da = platform::disk_arbitration;
namespace iokit = platform::iokit;

std::string bundleSubsystem() { return fnd::Bundle::main().bundleIdentifier().value_or(""); }

bool mediaClassIs(const da::Disk& disk, std::string_view className) {
    const auto media = disk.ioMedia();
    return media && media->className() == className;
}

// The whole disk of the matched registry entry, made in the session.
std::vector<da::Disk> wholeDiskOf(const iokit::RegistryEntry& entry, const std::shared_ptr<da::Session>& session) {
    const auto disk = da::Disk::fromIOMedia(session, entry);
    if (!disk) {
        throw DiskImageRemediator::Errors::unableToCreateDiskFromIOMedia(
            entry.path(iokit::kIOServicePlane).value_or(""));
    }
    auto whole = disk->wholeDisk();
    if (!whole) throw DADisk::error(DADisk::Errors::unableToObtainWholeDisk);
    return {std::move(*whole)};
}

}  // namespace

RegistrySearch::RegistrySearch(iokit::RegistryEntry baseEntry, std::string plane, Direction direction)
    : baseEntry_(std::move(baseEntry)), plane_(std::move(plane)), direction_(direction) {
    const auto trial = iokit::createIterator(baseEntry_, plane_, options());
    if (trial.result != iokit::kIOReturnSuccess) {
        throw DiskImageRemediator::Errors::ioOperationFailed("could not create iterator", trial.result);
    }
}

std::uint32_t RegistrySearch::options() const {
    return direction_ == Direction::parents ? iokit::kIORegistryIterateRecursively | iokit::kIORegistryIterateParents
                                            : iokit::kIORegistryIterateRecursively;
}

RegistrySearch::Iterator RegistrySearch::makeIterator() const {
    // A failed creation leaves an invalid handle, and the pass is empty.
    return Iterator(iokit::createIterator(baseEntry_, plane_, options()).iterator);
}

std::optional<iokit::RegistryEntry> RegistrySearch::Iterator::next() {
    if (!handle_.isValid()) return std::nullopt;
    return handle_.next();
}

std::optional<fnd::URL> DiskImageRemediator::Planner::diskImageURL(const da::Disk& disk) const {
    const auto media = disk.ioMedia();
    if (!media) return std::nullopt;
    const auto value = media->searchProperty(iokit::kIOServicePlane, "DiskImageURL",
                                             iokit::kIORegistryIterateRecursively | iokit::kIORegistryIterateParents);
    if (!value) return std::nullopt;
    if (const auto* text = value->text()) return fnd::URL::parse(*text);
    if (const auto* url = value->url()) return *url;
    return std::nullopt;
}

DiskImageRemediator::APFSPlanner::APFSPlanner() : logger_(bundleSubsystem(), "apfs-disk-image-remediation-planner") {}

bool DiskImageRemediator::APFSPlanner::canHandle(const da::Disk& disk) const {
    return mediaClassIs(disk, "AppleAPFSVolume");
}

std::vector<da::Disk> DiskImageRemediator::APFSPlanner::supportingDisks(
    const da::Disk& disk, const std::shared_ptr<da::Session>& session) const {
    const auto container = disk.wholeDisk();
    if (!container) throw DADisk::error(DADisk::Errors::unableToObtainWholeDisk);
    const auto media = container->ioMedia();
    if (!media) {
        // No media object to start from: the walk cannot be made.
        throw Errors::ioOperationFailed("could not create iterator", iokit::kIOReturnNotFound);
    }
    const RegistrySearch search(*media, std::string(iokit::kIOServicePlane), RegistrySearch::Direction::parents);
    logger_.info("Traversing upward to find Apple Disk Image Media container");
    auto pass = search.makeIterator();
    while (auto entry = pass.next()) {
        if (entry->name() != "Apple Disk Image Media") continue;
        logger_.info("Found parent Apple Disk Image Media container");
        return wholeDiskOf(*entry, session);
    }
    logger_.info("Failed to find parent Apple Disk Image Media container");
    return {};
}

DiskImageRemediator::HFSPlanner::HFSPlanner() : logger_(bundleSubsystem(), "hfs-disk-image-remediation-planner") {}

bool DiskImageRemediator::HFSPlanner::canHandle(const da::Disk& disk) const { return mediaClassIs(disk, "IOMedia"); }

std::vector<da::Disk> DiskImageRemediator::HFSPlanner::supportingDisks(
    const da::Disk& disk, const std::shared_ptr<da::Session>& session) const {
    const auto controller = iokit::matchingService("IOHDIXController");
    if (!controller) throw Errors::ioOperationFailed("could not get IOHDIXController", std::nullopt);
    const auto media = disk.ioMedia();
    const auto content = media ? media->property("Content") : std::nullopt;
    if (!content) throw Errors::ioOperationFailed("could not get content from source volume", std::nullopt);
    const RegistrySearch search(*controller, std::string(iokit::kIOServicePlane), RegistrySearch::Direction::children);
    auto pass = search.makeIterator();
    while (auto entry = pass.next()) {
        if (entry->property("Content") != content) continue;
        logger_.info("Found volume with matching content UUID");
        return wholeDiskOf(*entry, session);
    }
    logger_.info("Failed to find volume with matching content UUID (running on a VM?)");
    return {};
}

}  // namespace tarvelon::common
