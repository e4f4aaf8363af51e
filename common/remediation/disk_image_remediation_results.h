#pragma once

// The outcome of one disk-image remediation: the image file's URL, one entry per whole disk worked
// on, and the text of a failure of the remediation as a whole. It travels in mount events and,
// pretty-printed, in the daemon's unmount replies.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/disk_arbitration/disk_arbitration.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"

namespace tarvelon::common {

struct DiskImageRemediationResults {
    struct DiskResult {
        std::optional<std::string> name;
        std::optional<std::string> bsdName;
        std::string ioClass;
        std::optional<std::string> mediaPath;
        std::optional<std::string> errorMessage;

        DiskResult() = default;
        // The entry of a whole disk, read before it is unmounted. A disk whose media object is gone,
        // or whose class cannot be read, is recorded with what could be read ("io_class" "").
        explicit DiskResult(const platform::disk_arbitration::Disk& disk);

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("name", &DiskResult::name), field("bsd_name", &DiskResult::bsdName),
                              field("io_class", &DiskResult::ioClass), field("media_path", &DiskResult::mediaPath),
                              field("error", &DiskResult::errorMessage)};
        }
        friend bool operator==(const DiskResult&, const DiskResult&) = default;
    };

    std::vector<DiskResult> disks;
    std::optional<platform::foundation::URL> diskImageURL;
    std::optional<std::string> errorMessage;

    // The record of a remediation that failed as a whole.
    static DiskImageRemediationResults failed(std::string message);
    // The daemon's reply form: indented JSON.
    std::string prettyPrintedJSON() const;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("disks", &DiskImageRemediationResults::disks),
                          field("disk_image_url", &DiskImageRemediationResults::diskImageURL),
                          field("error", &DiskImageRemediationResults::errorMessage)};
    }
    friend bool operator==(const DiskImageRemediationResults&, const DiskImageRemediationResults&) = default;
};

}  // namespace tarvelon::common
