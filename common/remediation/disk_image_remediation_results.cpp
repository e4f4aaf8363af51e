#include "common/remediation/disk_image_remediation_results.h"

#include "common/remediation/disk_image_remediator.h"
#include "platform/foundation/json.h"

namespace tarvelon::common {

namespace iokit = platform::iokit;

DiskImageRemediationResults::DiskResult::DiskResult(const platform::disk_arbitration::Disk& disk) {
    const auto media = disk.ioMedia();
    if (media) ioClass = media->className().value_or("");
    // A disk that an earlier step already ejected has no media object left: nothing more to read.
    const auto properties =
        media ? media->properties() : iokit::RegistryEntry::Properties{iokit::kIOReturnNotFound, {}};
    if (properties.result != iokit::kIOReturnSuccess) {
        DiskImageRemediator::logger().info("Unable to get property dictionary for object of %{public}s: error code %d",
                                           ioClass, properties.result);
        return;
    }
    name = media->name();
    if (const auto* bsd = properties.dictionary.find("BSD Name"); bsd != nullptr && bsd->text() != nullptr) {
        bsdName = *bsd->text();
    }
    mediaPath = media->path(iokit::kIOServicePlane);
}

DiskImageRemediationResults DiskImageRemediationResults::failed(std::string message) {
    DiskImageRemediationResults results;
    results.errorMessage = std::move(message);
    return results;
}

std::string DiskImageRemediationResults::prettyPrintedJSON() const {
    return platform::foundation::encodeJSON(*this, {.prettyPrinted = true});
}

}  // namespace tarvelon::common
