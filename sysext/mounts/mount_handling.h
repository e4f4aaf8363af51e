#pragma once

// What the event manager's mount handling works with: the installer analysis of a mounted volume,
// the remediator that unmounts and ejects a disk image, and the notice shown after an eject. The
// manager takes them in its `Collaborators`; any left empty there gets the real component, so the
// extension's entry needs nothing beyond `EventManager::shared()`. Tests put fakes in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/config/installer_analyzer_config.h"
#include "common/remediation/disk_image_remediator.h"
#include "sysext/mounts/installer_analyzer.h"

namespace tarvelon::sysext {

struct MountHandling {
    // Scores the volume mounted at `mountPath` (the path the message names); never fails.
    using Analyze =
        std::function<AnalysisResults(const std::string& mountPath, const common::InstallerAnalyzerConfig& config)>;
    // Shows the notice after an automatic eject, with "$NAME" standing for `volumeName`; returns
    // without waiting for the user and throws when the notice cannot be shown.
    using ShowNotice = std::function<void(const common::RemediationUserNotificationSettings& settings,
                                          const std::optional<std::string>& volumeName)>;

    Analyze analyze;
    // Kept for the manager's whole life: it refuses a second eject while one is running.
    std::shared_ptr<common::DiskImageRemediating> diskImageRemediator;
    ShowNotice showNotice;

    // The real analysis: an `InstallerAnalyzer` with text recognition per mount, reading the volume
    // under the root folder.
    static Analyze installerAnalysis();
    // The real notice: a `DiskImageRemediationNotification` shown through the system's notifier.
    static ShowNotice remediationNotice();

    // Whether an analysis score calls for an automatic eject under `config` (the received settings;
    // none means the built-in ones, which never eject): eject switched on, a file-system type, and
    // the score at least the threshold of the minimum severity (its name compared ignoring case).
    static bool shouldAutoEject(const std::optional<common::InstallerAnalyzerConfig>& config,
                                const std::optional<std::string>& fileSystemType, std::int64_t confidenceScore);
    // Whether an eject went through for at least one disk: no failure as a whole and some disk
    // without an error. Only then is the user told.
    static bool ejectedSomeDisk(const std::optional<common::DiskImageRemediationResults>& remediation);
};

}  // namespace tarvelon::sysext
