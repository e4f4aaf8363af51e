#include "sysext/mounts/mount_handling.h"

#include "platform/foundation/root_path.h"
#include "platform/vision/text_recognizer.h"
#include "sysext/mounts/remediation_notification.h"

namespace tarvelon::sysext {

MountHandling::Analyze MountHandling::installerAnalysis() {
    return [](const std::string& mountPath, const common::InstallerAnalyzerConfig& config) {
        // One recogniser for the process: it holds no state between pictures.
        static const auto recognizer = std::make_shared<const platform::vision::TesseractTextRecognizer>();
        return InstallerAnalyzer(platform::foundation::rootedPath(mountPath), config, recognizer).analyze();
    };
}

MountHandling::ShowNotice MountHandling::remediationNotice() {
    return
        [](const common::RemediationUserNotificationSettings& settings, const std::optional<std::string>& volumeName) {
            DiskImageRemediationNotification(settings, volumeName).show();
        };
}

bool MountHandling::shouldAutoEject(const std::optional<common::InstallerAnalyzerConfig>& config,
                                    const std::optional<std::string>& fileSystemType, std::int64_t confidenceScore) {
    if (!config || !config->autoEjectSettings || !config->autoEjectSettings->enabled) return false;
    if (!fileSystemType) return false;
    const auto threshold = config->severityThreshold(config->autoEjectSettings->minimumSeverity);
    return threshold && confidenceScore >= *threshold;
}

bool MountHandling::ejectedSomeDisk(const std::optional<common::DiskImageRemediationResults>& remediation) {
    if (!remediation || remediation->errorMessage) return false;
    for (const auto& disk : remediation->disks) {
        if (!disk.errorMessage) return true;
    }
    return false;
}

}  // namespace tarvelon::sysext
