#include "sysext/mounts/mount_handling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/json.h"
#include "sysext/service/event_manager.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using common::DiskImageRemediationResults;
using common::InstallerAnalyzerConfig;

class NoNames : public UsernameFetching {
public:
    std::optional<std::string> lookUpUsername(std::uint32_t) override { return std::nullopt; }
};

// Answers each eject with the scripted results, or throws the scripted failure.
class ScriptedRemediator : public common::DiskImageRemediating {
public:
    DiskImageRemediationResults remediate(const std::string& mountPath,
                                          const std::optional<std::string>& fileSystemType) override {
        calls.emplace_back(mountPath, fileSystemType);
        if (failure) std::rethrow_exception(failure);
        return results;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    DiskImageRemediationResults results;
    std::exception_ptr failure;
};

DiskImageRemediationResults::DiskResult disk(std::string name, std::optional<std::string> error = std::nullopt) {
    DiskImageRemediationResults::DiskResult result;
    result.name = std::move(name);
    result.ioClass = "IOMedia";
    result.errorMessage = std::move(error);
    return result;
}

InstallerAnalyzerConfig autoEject(std::string minimumSeverity, bool enabled = true) {
    InstallerAnalyzerConfig config;
    config.severityThresholds = {{"critical", 600}, {"high", 350}, {"medium", 150}};
    config.autoEjectSettings = InstallerAnalyzerConfig::AutoEjectSettings{
        enabled, std::move(minimumSeverity),
        common::RemediationUserNotificationSettings{"$NAME was ejected", std::nullopt, std::nullopt}};
    return config;
}

class MountHandlingTest : public ::testing::Test {
protected:
    MountHandlingTest() {
        EventManager::Collaborators collaborators;
        collaborators.processFilter = &filter;
        collaborators.userDirectory = std::make_shared<UserDirectory>(std::make_shared<NoNames>(), 60.0);
        collaborators.fileHasher = &hasher;
        collaborators.machOParser = &parser;
        collaborators.metrics = std::make_shared<EventMetrics>(std::make_shared<ResourceMonitor>(), fnd::systemClock());
        collaborators.mountHandling.analyze = [this](const std::string& mountPath,
                                                     const InstallerAnalyzerConfig& config) {
            analysed.emplace_back(mountPath, config);
            return analysis;
        };
        collaborators.mountHandling.diskImageRemediator = remediator;
        collaborators.mountHandling.showNotice = [this](const common::RemediationUserNotificationSettings& settings,
                                                        const std::optional<std::string>& volumeName) {
            notices.emplace_back(settings.header, volumeName);
            if (noticeFails) throw std::runtime_error("alert refused");
        };
        manager = std::make_unique<EventManager>(std::move(collaborators));
    }

    // Delivers one mount message, waits for its analysis and returns the mount records queued.
    std::vector<fnd::Value> mount(const std::string& path, std::uint32_t disposition = 3) {
        es::es_message_t message;
        message.event_type = es::ES_EVENT_TYPE_NOTIFY_MOUNT;
        message.time.tv_sec = 1700000000;
        es::es_event_mount_t event;
        event.statfs.f_mntonname = path;
        event.statfs.f_mntfromname = "/dev/disk4s1";
        event.statfs.f_fstypename = "apfs";
        event.disposition = disposition;
        message.event = event;
        manager->process(es::RetainedMessage::retain(service, &message));
        manager->waitForBackgroundWork();
        std::vector<fnd::Value> records;
        for (const auto& envelope : manager->takeEvents().first) {
            std::string out;
            EventJSONWriter writer(out, DateEncodingStrategy::iso8601);
            envelope->writeJSON(writer);
            records.push_back(*fnd::parseJSON(out).find("mount"));
        }
        return records;
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    ProcessFilter filter;
    FileHasher hasher;
    MachOParser parser;
    es::SimulatedService service;
    AnalysisResults analysis{{}, {{"installer"}}, {}, 400, "High", "High: review"};
    std::vector<std::pair<std::string, InstallerAnalyzerConfig>> analysed;
    std::shared_ptr<ScriptedRemediator> remediator = std::make_shared<ScriptedRemediator>();
    std::vector<std::pair<std::string, std::optional<std::string>>> notices;
    bool noticeFails = false;
    std::unique_ptr<EventManager> manager;
};

TEST_F(MountHandlingTest, OnlyVirtualMountsUnderVolumesAreAnalysed) {
    struct Case {
        std::string path;
        std::uint32_t disposition;
        std::string log;
        std::size_t queued;
    };
    const Case cases[] = {
        {"/private/tmp/x", 3, "Ignoring mount events not coming from /Volumes", 0},
        {"/Volumes/USB", 0, "Ignoring non-virtual mount event of type EXTERNAL", 0},
        {"/Volumes/Image", 3, "Virtual disposition detected for /Volumes/Image. Running installer analysis...", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount(c.path, c.disposition).size(), c.queued) << c.path;
        EXPECT_TRUE(logs.contains(c.log)) << c.path;
    }
    ASSERT_EQ(analysed.size(), 1u);
    EXPECT_EQ(analysed[0].first, "/Volumes/Image");
    EXPECT_EQ(service.releaseCount(), 3u);
}

TEST_F(MountHandlingTest, WithoutSettingsTheBuiltInOnesApplyAndNothingIsEjected) {
    root.writeFile("/Volumes/Installer/Install.pkg", "x");
    analysis.confidenceScore = 100000;
    const auto records = mount("/Volumes/Installer");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(analysed.size(), 1u);
    EXPECT_EQ(analysed[0].second, InstallerAnalyzerConfig::defaultConfig());
    EXPECT_TRUE(remediator->calls.empty());
    EXPECT_EQ(records[0].find("analysis_results")->find("confidence_score")->asInteger(), 100000);
    EXPECT_EQ(records[0].find("remediation_results"), nullptr);
    EXPECT_EQ(fnd::writeJSON(*records[0].find("mount")->find("mount_stats")->find("dir_list")),
              R"(["\/Volumes\/Installer\/Install.pkg"])");
    EXPECT_EQ(records[0].find("timestamp")->asString(), "2023-11-14T22:13:20Z");
    EXPECT_TRUE(logs.contains("Analysis returned severity: High"));
}

TEST_F(MountHandlingTest, TheEjectDecision) {
    InstallerAnalyzerConfig withoutEject = autoEject("high");
    withoutEject.autoEjectSettings.reset();
    struct Case {
        std::optional<InstallerAnalyzerConfig> config;
        std::optional<std::string> fileSystemType;
        std::int64_t score;
        bool ejects;
        const char* name;
    };
    const Case cases[] = {
        {autoEject("HIGH"), "apfs", 350, true, "score at the threshold, name in capitals"},
        {autoEject("high"), "apfs", 349, false, "score below the threshold"},
        {autoEject("High"), "hfs", 600, true, "score above the threshold"},
        {autoEject("severe"), "apfs", 100000, false, "a name without a threshold"},
        {autoEject("high", false), "apfs", 100000, false, "eject switched off"},
        {withoutEject, "apfs", 100000, false, "no eject settings"},
        {std::nullopt, "apfs", 100000, false, "no settings received"},
        {autoEject("high"), std::nullopt, 100000, false, "no file-system type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MountHandling::shouldAutoEject(c.config, c.fileSystemType, c.score), c.ejects) << c.name;
    }
}

TEST_F(MountHandlingTest, TheNoticeFollowsOnlyAnEjectOfAtLeastOneDisk) {
    DiskImageRemediationResults allFailed;
    allFailed.disks = {disk("disk4", "busy"), disk("disk5", "busy")};
    DiskImageRemediationResults oneEjected;
    oneEjected.disks = {disk("disk4", "busy"), disk("disk5")};
    auto failedWithDisk = oneEjected;
    failedWithDisk.errorMessage = "eject failed";
    const std::pair<std::optional<DiskImageRemediationResults>, bool> cases[] = {
        {std::nullopt, false}, {DiskImageRemediationResults{}, false}, {allFailed, false}, {failedWithDisk, false},
        {oneEjected, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(MountHandling::ejectedSomeDisk(cases[i].first), cases[i].second) << i;
    }
}

TEST_F(MountHandlingTest, AnEjectIsRecordedAndTheUserIsTold) {
    manager->setInstallerAnalyzerConfig(autoEject("high"));
    remediator->results.disks = {disk("disk4", "Resource busy"), disk("disk5")};
    const auto records = mount("/Volumes/Installer");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(remediator->calls, ::testing::ElementsAre(std::pair<std::string, std::optional<std::string>>(
                                       "/Volumes/Installer", "apfs")));
    EXPECT_EQ(records[0].find("remediation_results")->find("disks")->asArray().size(), 2u);
    EXPECT_THAT(notices, ::testing::ElementsAre(
                             std::pair<std::string, std::optional<std::string>>("$NAME was ejected", "Installer")));
    EXPECT_TRUE(logs.contains("Attempting auto-eject due to severity High"));
    EXPECT_TRUE(logs.contains("Successfully unmounted and ejected image at /Volumes/Installer"));

    // A notice that cannot be shown is logged; the record is queued all the same.
    noticeFails = true;
    EXPECT_EQ(mount("/Volumes/Installer").size(), 1u);
    EXPECT_TRUE(logs.contains("Showing user notification failed: alert refused"));
}

TEST_F(MountHandlingTest, AFailedEjectIsRecordedWithItsTextAndNobodyIsTold) {
    manager->setInstallerAnalyzerConfig(autoEject("medium"));
    const auto refusal = common::DiskImageRemediator::Errors::ejectInProgress();
    remediator->failure = std::make_exception_ptr(refusal);
    const auto records = mount("/Volumes/Installer");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(fnd::writeJSON(*records[0].find("remediation_results")),
              fnd::writeJSON(fnd::Value(
                  fnd::Value::Object{{"disks", fnd::Value::array()}, {"error", std::string(refusal.what())}})));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(logs.contains(std::string("Unmount/eject failed with error: ") + refusal.what()));
}

}  // namespace
}  // namespace tarvelon::sysext
