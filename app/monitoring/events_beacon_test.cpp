// The events beacon's loop on a manual clock, against a recording extension service and an uploader
// stand-in, both served in this process on the real XPC sockets of a test bundle.

#include "app/monitoring/events_beacon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;
namespace EDR = common::DaemonToVelmora::EDR;
using common::EDRConfig;
using common::EventPayload;
using common::SyncResult;
using ::testing::Contains;
using ::testing::Not;

EDRConfig working(std::uint64_t interval = 60, std::string version = "w1") {
    EDRConfig config(std::nullopt, std::move(version), {{"default_rules", "working-hash"}});
    config.settings.beaconInterval = interval;
    return config;
}

EDRConfig fromPortal(std::uint64_t interval = 90, std::string version = "p2") {
    EDRConfig config(std::nullopt, std::move(version), {{"default_rules", "portal-hash"}});
    config.settings.beaconInterval = interval;
    config.settings.uploadChunkSize = 7;
    return config;
}

common::LabelRuleStore someRules() { return common::LabelRuleStore(); }

// Holds every pause of the loop until the test lets one through, so that each cycle runs only when
// asked.
class PauseGate {
public:
    explicit PauseGate(fnd::ManualContinuousClock& clock) {
        clock.setHook([this](fnd::ContinuousClock::Duration) { hold(); });
    }
    void let(int count = 1) {
        std::lock_guard lock(mutex_);
        allowed_ += count;
        changed_.notify_all();
    }
    void open(bool isOpen = true) {
        std::lock_guard lock(mutex_);
        open_ = isOpen;
        allowed_ = 0;
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_ || allowed_ > 0; });
        if (!open_) --allowed_;
    }

    std::mutex mutex_;  // guards allowed_ and open_
    std::condition_variable changed_;
    int allowed_ = 0;
    bool open_ = false;
};

class ScriptedExtensionRequests final : public ExtensionRequestHandler {
public:
    std::function<std::optional<ExtensionProperties>()> onCheck = [] {
        return ExtensionProperties{true, false, "1.0.0"};
    };

    std::optional<ExtensionProperties> check() const override { return onCheck(); }
    InstallResult install() const override { throw std::logic_error("not expected"); }
    UpdateResult update(const platform::oslog::Logger*) const override { throw std::logic_error("not expected"); }
    void uninstall(const platform::oslog::Logger*) const override { throw std::logic_error("not expected"); }
};

class EventsBeaconLoop : public ::testing::Test {
protected:
    EventsBeaconLoop() {
        bundle_.build(root_);
        bundle_.signAsOneTeam(root_);
        root_.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
        startExtension();
        startVelmora();
    }

    ~EventsBeaconLoop() override {
        gate_.open();
        releaseUpload();
        beacon_.reset();
        if (extension_) extension_->stop();
        if (velmora_) velmora_->stop();
    }

    void makeBeacon() {
        DaemonEventsBeacon::Collaborators collaborators;
        collaborators.extensionRequests = requests_;
        collaborators.velmoraClient = [this] { return common::velmoraService(fnd::Bundle(root_(bundle_.path))); };
        collaborators.clock = &clock_;
        beacon_ = std::make_unique<DaemonEventsBeacon>(
            common::ExtensionConnection::forApplication(fnd::Bundle(root_(bundle_.path)), identities_),
            std::move(collaborators));
    }

    void startExtension() {
        namespace routes = common::DaemonToExtension;
        extension_ = routes::makeServer(fnd::Bundle(root_(bundle_.path) + "/Contents/Library/SystemExtensions/" +
                                                    bundle_.systemExtension->folderName),
                                        identities_);
        extension_->registerRoute(routes::updateConfig(), [this](const std::optional<EDRConfig>& config) {
            std::lock_guard lock(mutex_);
            updates_.push_back(config);
            return updateReply_;
        });
        extension_->registerRoute(routes::retrieveEventPayloads(),
                                  [this](const common::RetrieveEventPayloadsRequest& request) {
                                      std::function<void()> during;
                                      std::vector<EventPayload> payloads;
                                      {
                                          std::lock_guard lock(mutex_);
                                          retrieves_.push_back(request);
                                          during = duringRetrieve_;
                                          payloads = payloads_;
                                      }
                                      if (during) during();
                                      return payloads;
                                  });
        extension_->registerRoute(routes::recordSyncResult(), [this](const SyncResult& result) {
            std::lock_guard lock(mutex_);
            records_.push_back(result);
            changed_.notify_all();
        });
        extension_->start();
    }

    void startVelmora() {
        xpc::prepareSocketFolder(xpc::xpcServiceFolder(), 0700);
        velmora_ = std::make_unique<xpc::Server>(xpc::xpcServiceSocketPath("com.tarvelon.Velmora"),
                                                 xpc::executableRequirement("/proc/self/exe"), 0600);
        velmora_->registerRoute(common::DaemonToVelmora::edrUploadEventsToServer(),
                                [this](const EDR::UploadEventsRequest& request) {
                                    std::unique_lock lock(mutex_);
                                    uploads_.push_back(request);
                                    changed_.notify_all();
                                    changed_.wait(lock, [&] { return !holdUpload_; });
                                    if (!uploadReply_) throw std::runtime_error("uploader broke");
                                    return *uploadReply_;
                                });
        velmora_->start();
    }

    // Payload files of the extension's own store, handed out as the extension hands them.
    std::vector<EventPayload> storedPayloads(int count) {
        common::EventPayloadFileCoordinator store(common::EventPayloadFileCoordinator::LogType::edr,
                                                  common::agentDirectory().appendingPathComponent("events", true));
        for (int i = 0; i < count; ++i) store.storePayload("{\"event\":" + std::to_string(i) + "}\n", 1);
        return store.retrievePendingUploads();
    }

    template <class F>
    void set(F&& change) {
        std::lock_guard lock(mutex_);
        change();
    }
    void releaseUpload() {
        std::lock_guard lock(mutex_);
        holdUpload_ = false;
        changed_.notify_all();
    }
    // Ends the beacon and its loops, wherever they pause.
    void endBeacon() {
        gate_.open();
        beacon_.reset();
        gate_.open(false);
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), condition);
    }
    bool waitForRecords(std::size_t count) {
        return waitFor([&] { return records_.size() >= count; });
    }
    std::vector<SyncResult> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<EDR::UploadEventsRequest> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::vector<common::RetrieveEventPayloadsRequest> retrieves() {
        std::lock_guard lock(mutex_);
        return retrieves_;
    }
    std::vector<std::optional<EDRConfig>> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    std::vector<std::string> messages() const { return logs_.messages("events-beacon"); }

    // Lets one cycle through and waits until the loop sleeps again.
    void runCycle() {
        const std::size_t before = clock_.sleeps().size();
        gate_.let();
        ASSERT_TRUE(clock_.waitForSleeps(before + 1));
    }

    EDRConfig savedConfig() const {
        return fnd::decodePropertyList<EDRConfig>(fnd::readFile(EDRConfig::savedConfigURL().path()));
    }

    testing::TempRoot root_;
    testing::LogCapture logs_;
    testing::ApplicationBundle bundle_;
    platform::security::SystemCodeIdentityProvider identities_;
    fnd::ManualContinuousClock clock_;
    PauseGate gate_{clock_};
    std::shared_ptr<ScriptedExtensionRequests> requests_ = std::make_shared<ScriptedExtensionRequests>();

    std::mutex mutex_;  // guards the scripts and records below
    std::condition_variable changed_;
    common::UpdateConfigResult updateReply_ = common::UpdateConfigResult::success();
    std::vector<EventPayload> payloads_;
    std::function<void()> duringRetrieve_;
    std::optional<EDR::UploadEventsResult> uploadReply_ = EDR::UploadEventsResult::syncCompleted(std::nullopt, {});
    bool holdUpload_ = false;
    std::vector<std::optional<EDRConfig>> updates_;
    std::vector<common::RetrieveEventPayloadsRequest> retrieves_;
    std::vector<EDR::UploadEventsRequest> uploads_;
    std::vector<SyncResult> records_;

    std::unique_ptr<xpc::Server> extension_;
    std::unique_ptr<xpc::Server> velmora_;
    std::unique_ptr<DaemonEventsBeacon> beacon_;
};

TEST_F(EventsBeaconLoop, NothingIsAskedBeforeTheFirstIntervalThenOneSyncPerInterval) {
    makeBeacon();
    beacon_->start(working(60));
    ASSERT_TRUE(clock_.waitForSleeps(1));
    EXPECT_EQ(clock_.sleepSeconds(), (std::vector<std::int64_t>{60}));
    EXPECT_TRUE(retrieves().empty());

    // No payloads: the uploader is still asked, and an empty record is sent.
    runCycle();
    ASSERT_TRUE(waitForRecords(1));
    ASSERT_EQ(retrieves().size(), 1u);
    EXPECT_EQ(retrieves()[0].config, working(60));
    EXPECT_EQ(retrieves()[0].logMetrics, std::nullopt);  // no SIEM feed
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(uploads()[0].payloads.empty());
    EXPECT_EQ(records()[0], (SyncResult{true, {}, common::UploadResults{}}));

    runCycle();
    ASSERT_TRUE(waitForRecords(2));
    EXPECT_EQ(retrieves().size(), 2u);
    EXPECT_EQ(clock_.sleepSeconds(), (std::vector<std::int64_t>{60, 60, 60}));
    EXPECT_THAT(messages(), Contains("Sending 0 chunks"));
    EXPECT_THAT(messages(), Contains("No new configuration received from portal, nothing to apply"));
}

TEST_F(EventsBeaconLoop, APortalIntervalOfZeroIsAppliedThenEndsTheLoopWhileTheHandleStays) {
    const auto payloads = storedPayloads(2);
    set([&] {
        payloads_ = payloads;
        uploadReply_ = EDR::UploadEventsResult::syncCompleted(
            fromPortal(0), {{payloads[0], EventPayload::UploadAttempt::completed()},
                            {payloads[1], EventPayload::UploadAttempt::failedToUpload("403")}});
    });
    makeBeacon();
    beacon_->start(working(60));
    ASSERT_TRUE(clock_.waitForSleeps(1));
    gate_.let();
    ASSERT_TRUE(waitForRecords(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(beacon_->beaconTaskEnded() && logs_.contains("Beacon received nil or nonpositive interval 0, quitting")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    EXPECT_EQ(records()[0].payloads, payloads);
    EXPECT_TRUE(records()[0].syncSucceeded);
    EXPECT_EQ(records()[0].uploads->size(), 2u);
    const EDRConfig applied = DaemonEventsBeacon::merged(working(60), fromPortal(0));
    EXPECT_EQ(updates().back(), applied);
    EXPECT_EQ(beacon_->config(), applied);
    EXPECT_EQ(savedConfig(), applied);
    EXPECT_THAT(messages(), Contains("Beacon received nil or nonpositive interval 0, quitting"));
    EXPECT_TRUE(beacon_->hasBeaconTask());
    EXPECT_TRUE(beacon_->beaconTaskEnded());
    EXPECT_EQ(clock_.sleeps().size(), 1u);
}

TEST(EventsBeaconMerge, TheWorkingConfigurationKeepsItsLocalSettingsAndRules) {
    struct Row {
        const char* name;
        std::optional<EDRConfig> working;
        std::function<EDRConfig()> expected;
    };
    EDRConfig local = working();
    local.usesLocalSettings = true;
    local.localLabelRules = someRules();
    local.settings.uploadChunkSize = 3;
    EDRConfig remoteRulesLocalSettings = local;
    remoteRulesLocalSettings.localLabelRules.reset();
    remoteRulesLocalSettings.legacyInlineLabelRules = someRules();
    EDRConfig portalSettingsLocalRules = working();
    portalSettingsLocalRules.localLabelRules = someRules();

    const std::vector<Row> rows = {
        {"no working configuration", std::nullopt, [] { return fromPortal(); }},
        {"local settings and local rules", local, [&] { return local; }},
        {"portal settings, no local rules", working(),
         [] {
             EDRConfig expected = fromPortal();
             return expected;
         }},
        {"local settings, portal rules", remoteRulesLocalSettings,
         [&] {
             EDRConfig expected = remoteRulesLocalSettings;
             expected.labelHashesByRuleset = fromPortal().labelHashesByRuleset;
             return expected;
         }},
        {"portal settings, local rules", portalSettingsLocalRules,
         [&] {
             EDRConfig expected = fromPortal();
             expected.labelHashesByRuleset = portalSettingsLocalRules.labelHashesByRuleset;
             expected.localLabelRules = portalSettingsLocalRules.localLabelRules;
             return expected;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DaemonEventsBeacon::merged(row.working, fromPortal()), row.expected());
    }
}

// What each outcome of a cycle tells the extension, and what it leaves of the working
// configuration.
TEST_F(EventsBeaconLoop, EachOutcomeIsRecordedAndOnlyAnAcceptedConfigurationReplacesTheWorkingOne) {
    enum class Failure { none, syncFailed, uploaderFails, uploaderUnreachable, extensionRefuses, recordLost };
    struct Row {
        const char* name;
        Failure failure;
        bool succeeded;
        const char* line;
        bool replaced;
    };
    const std::vector<Row> rows = {
        {"applied", Failure::none, true, "Updated working config: ", true},
        {"sync failed", Failure::syncFailed, false, "Request to server failed with error: Portal sync failed: offline",
         false},
        {"uploader handler fails", Failure::uploaderFails, false, "Failed to apply config from portal: ", false},
        {"uploader unreachable", Failure::uploaderUnreachable, false, "Failed to apply config from portal: ", false},
        {"extension refuses the configuration", Failure::extensionRefuses, true,
         "Failed to apply config from portal: ", false},
        // The extension went away during the upload: the configuration counts as told.
        {"record lost", Failure::recordLost, true, "Problem recording result of sync: ", true},
    };
    const auto payloads = storedPayloads(1);
    const common::UploadResults results{{payloads[0], EventPayload::UploadAttempt::completed()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set([&] {
            updateReply_ = common::UpdateConfigResult::success();
            holdUpload_ = row.failure == Failure::recordLost;
        });
        makeBeacon();
        const std::size_t base = clock_.sleeps().size();
        beacon_->start(working(60, row.name));
        ASSERT_TRUE(clock_.waitForSleeps(base + 1));
        set([&] {
            payloads_ = payloads;
            if (row.failure == Failure::extensionRefuses) {
                updateReply_ = common::UpdateConfigResult::failed(common::UpdateConfigError::needsFullDiskAccess);
            }
            uploadReply_ = row.failure == Failure::syncFailed
                               ? EDR::UploadEventsResult::syncFailed(
                                     common::VelmoraError(common::VelmoraError::Operation::sync, "offline"))
                               : EDR::UploadEventsResult::syncCompleted(fromPortal(), results);
            if (row.failure == Failure::uploaderFails) uploadReply_.reset();
        });
        if (row.failure == Failure::uploaderUnreachable) velmora_->stop();
        const std::size_t before = records().size();
        const std::size_t uploadsBefore = uploads().size();
        logs_.sink().clear();

        gate_.let();
        if (row.failure == Failure::recordLost) {
            ASSERT_TRUE(waitFor([&] { return uploads_.size() > uploadsBefore; }));
            extension_->stop();
            releaseUpload();
        }
        ASSERT_TRUE(clock_.waitForSleeps(base + 2));
        EXPECT_THAT(messages(), Contains(::testing::StartsWith(row.line)));
        if (row.failure != Failure::recordLost) {
            ASSERT_EQ(records().size(), before + 1);
            const SyncResult record = records().back();
            EXPECT_EQ(record.syncSucceeded, row.succeeded);
            EXPECT_EQ(record.payloads, payloads);
            EXPECT_EQ(record.uploads, row.succeeded ? std::optional(results) : std::nullopt);
        }
        EXPECT_EQ(beacon_->config(), row.replaced ? DaemonEventsBeacon::merged(working(60, row.name), fromPortal())
                                                  : working(60, row.name));
        EXPECT_EQ(savedConfig(), *beacon_->config());
        endBeacon();
        if (row.failure == Failure::uploaderUnreachable) startVelmora();
        if (row.failure == Failure::recordLost) startExtension();
    }
}

TEST_F(EventsBeaconLoop, AnExtensionNotReadySendsNothingAndTheLoopSleepsOn) {
    struct Row {
        const char* name;
        std::function<std::optional<ExtensionProperties>()> check;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"not installed", [] { return std::optional<ExtensionProperties>(); },
         "Extension not available, beacon going back to sleep"},
        {"awaiting approval",
         [] {
             return ExtensionProperties{true, true, "1.0.0"};
         },
         "Extension not available, beacon going back to sleep"},
        {"disabled",
         [] {
             return ExtensionProperties{false, false, "1.0.0"};
         },
         "Extension not available, beacon going back to sleep"},
        {"status check fails", []() -> std::optional<ExtensionProperties> { throw RequestError("status", 1); },
         "Unable to check the extension's status, beacon going back to sleep: "},
    };
    makeBeacon();
    beacon_->start(working(60));
    ASSERT_TRUE(clock_.waitForSleeps(1));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        requests_->onCheck = row.check;
        logs_.sink().clear();
        runCycle();
        EXPECT_THAT(messages(), Contains(::testing::StartsWith(row.line)));
    }
    EXPECT_TRUE(retrieves().empty());
    EXPECT_TRUE(uploads().empty());
    EXPECT_FALSE(beacon_->beaconTaskEnded());
}

TEST_F(EventsBeaconLoop, AStopDuringACycleDiscardsTheLateConfigurationButRecordsTheResult) {
    set([&] {
        holdUpload_ = true;
        uploadReply_ = EDR::UploadEventsResult::syncCompleted(fromPortal(), {});
    });
    makeBeacon();
    beacon_->start(working(60));
    ASSERT_TRUE(clock_.waitForSleeps(1));
    gate_.let();
    ASSERT_TRUE(waitFor([&] { return !uploads_.empty(); }));

    // The daemon's stop, twice, while the cycle waits for the uploader.
    for (int i = 0; i < 2; ++i) {
        beacon_->cancelBeaconTask();
        beacon_->apply(std::nullopt);
        EXPECT_FALSE(beacon_->hasBeaconTask());
    }
    releaseUpload();
    ASSERT_TRUE(waitForRecords(1));
    beacon_->waitForEndedLoops();

    EXPECT_TRUE(records()[0].syncSucceeded);
    EXPECT_EQ(updates().back(), std::nullopt);
    EXPECT_EQ(beacon_->config(), std::nullopt);
    EXPECT_FALSE(fnd::fileExists(EDRConfig::savedConfigURL().path()));
    EXPECT_THAT(messages(), Contains(::testing::HasSubstr("discarding the configuration from portal")));
    EXPECT_THAT(messages(), Not(Contains(::testing::StartsWith("Updated working config: "))));
}

TEST_F(EventsBeaconLoop, AConfigurationAppliedDuringACycleChangesNeitherOfItsRequests) {
    makeBeacon();
    // Once: the fixture's teardown lets further cycles run while it destroys the beacon.
    set([&] {
        duringRetrieve_ = [this] {
            set([&] { duringRetrieve_ = nullptr; });
            beacon_->apply(working(60, "applied meanwhile"));
        };
    });
    beacon_->start(working(60));
    ASSERT_TRUE(clock_.waitForSleeps(1));
    gate_.let();
    ASSERT_TRUE(waitForRecords(1));
    EXPECT_EQ(retrieves()[0].config, working(60));
    EXPECT_EQ(uploads()[0].config, working(60));
    EXPECT_EQ(beacon_->config(), working(60, "applied meanwhile"));
}

TEST_F(EventsBeaconLoop, TheSIEMFeedReceivesTheConfigurationAndItsCountersTravelWithTheRequest) {
    auto store = std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true));
    fnd::ManualContinuousClock siemClock;
    const auto siem = SIEMEventLogger::make(common::velmoraService(fnd::Bundle(root_(bundle_.path))),
                                            std::make_shared<SIEMLogGatherer>(store), store, siemClock);
    DaemonEventsBeacon::Collaborators collaborators;
    collaborators.siemEventLogger = siem;
    collaborators.extensionRequests = requests_;
    collaborators.velmoraClient = [this] { return common::velmoraService(fnd::Bundle(root_(bundle_.path))); };
    collaborators.clock = &clock_;
    beacon_ = std::make_unique<DaemonEventsBeacon>(
        common::ExtensionConnection::forApplication(fnd::Bundle(root_(bundle_.path)), identities_),
        std::move(collaborators));

    beacon_->start(working(60));
    EXPECT_EQ(siem->config(), working(60));
    ASSERT_TRUE(clock_.waitForSleeps(1));
    gate_.let();
    ASSERT_TRUE(waitForRecords(1));
    EXPECT_EQ(retrieves()[0].logMetrics, common::SIEMMetrics{});
}

}  // namespace
}  // namespace tarvelon::app
