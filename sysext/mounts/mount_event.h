#pragma once

// The record of one volume mount: where and from what the volume was mounted, the disk image
// behind it, its owner, a bounded listing of its contents with two flags read from the listing's
// top level, the mount's disposition, and the installer analysis and eject outcome that the event
// manager attaches.
//
// Every text here comes from the mounted volume or its statistics record and is untrusted: it is
// decoded leniently (ill-formed UTF-8 replaced), so the record always holds text and writing it
// never fails.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/remediation/disk_image_remediation_results.h"
#include "platform/endpoint_security/es_types.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json_stream.h"
#include "sysext/events/event_records.h"
#include "sysext/mounts/installer_analyzer.h"

namespace tarvelon::sysext {

struct MountEvent {
    // Where the mounted device lives.
    enum class Disposition { externalfs, internalfs, nullfs, network, unknown, virtual_ };
    // "EXTERNAL", "INTERNAL", "NULL", "NETWORK", "UNKNOWN", "VIRTUAL".
    static std::string_view text(Disposition disposition);
    // The framework's values: external 0, internal 1, network 2, virtual 3, null 4; others unknown.
    static Disposition disposition(std::uint32_t esDisposition);

    struct MountStatfs {
        std::string fsMountPath;
        std::string bsdName;  // the mounted-from name as a whole ("/dev/disk4s1")
        std::optional<std::string> sourceImagePath;
        std::optional<std::string> mountingUsername;
        std::optional<std::string> filesystemType;
        std::vector<std::string> dirList;
        bool hasHiddenContents = false;
        bool hasBackgroundContents = false;
        std::optional<std::string> errorMsg;

        // Describes the mount and walks the volume (depth 6, at most 500 entries) under the root
        // folder; the listed paths keep the mount path as given. Never fails.
        static MountStatfs make(const platform::endpoint_security::es_statfs_t& statfs);

        // "mount_path", "bsd_name", "filesystem_type", "source_image_path", "mounting_username",
        // "dir_list", "has_hidden_contents", "has_background_contents", "error".
        void writeJSON(platform::foundation::JSONStreamWriter& writer) const;
    };

    struct MountInfo {
        MountStatfs statfs;
        Disposition disposition = Disposition::unknown;
        // "mount_stats", then "disposition".
        void writeJSON(platform::foundation::JSONStreamWriter& writer) const;
    };

    MountInfo mountInfo;
    platform::foundation::Date timestamp;
    std::optional<AnalysisResults> analysisResults;
    std::optional<common::DiskImageRemediationResults> remediationResults;

    // "mount", "timestamp", then each result only when present.
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;

    // The disk-image file behind a device ("/dev/disk4s1"): the registry's "image-path" of the
    // device's BSD name or an ancestor, as UTF-8 without its closing NUL; none otherwise.
    static std::optional<std::string> sourceImagePath(std::string_view device);
    // The account name of a user id, none when the user database has no entry for it.
    static std::optional<std::string> userName(uid_t uid);
    // Whether the last component of any path begins with "." (case-sensitive).
    static bool hasHiddenEntry(const std::vector<std::string>& paths);
    // Whether the last component of any path begins with ".background" or "background".
    static bool hasBackgroundEntry(const std::vector<std::string>& paths);
};

}  // namespace tarvelon::sysext
