#pragma once

// The daemon's events beacon: the component that holds the monitoring configuration, hands it to
// the system extension and the SIEM feed, records it in EDRConfig.plist, and runs the sync loop
// while event monitoring is on. Monitoring is on exactly while the beacon holds a loop task.
//
// Each cycle of the loop sleeps the configuration's beacon interval, asks the system whether the
// extension is installed, enabled and approved, and then syncs: it takes the extension's payload
// files, has the uploader service upload them and sync with the portal, applies the configuration
// the portal returns, and tells the extension how the upload ended so that it settles its store.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/extension/extension_request_handler.h"
#include "app/siem/siem_event_logger.h"
#include "common/config/edr_config.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/continuous_clock.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/client.h"

namespace tarvelon::app {

// What the service provider uses of the beacon. Each operation runs alone on the beacon.
class EventsBeacon {
public:
    virtual ~EventsBeacon() = default;

    // Whether a loop task is held: monitoring is active. A loop that ended by itself is still held.
    virtual bool hasBeaconTask() const = 0;
    // Applies the configuration as `apply` does and fails with its failure, leaving the loop as it
    // was; then replaces the loop it holds, if any, with a new one for this configuration.
    virtual void start(const common::EDRConfig& config) = 0;
    // Sends the configuration to the extension (none: stop monitoring), hands it to the SIEM feed,
    // keeps it, and saves it to EDRConfig.plist (none: removes the file). Throws the extension's
    // failure, or the file's; an extension that is not running counts as told.
    virtual void apply(const std::optional<common::EDRConfig>& config) = 0;
    // Cancels and drops the loop task, if any, without waiting for it.
    virtual void cancelBeaconTask() = 0;
};

// The daemon's beacon over one long-lived connection to the extension.
class DaemonEventsBeacon final : public EventsBeacon {
public:
    struct Collaborators {
        // Receives every configuration the extension took (or could not be told of) and supplies
        // the SIEM counters each sync reports; none: no SIEM feed.
        std::shared_ptr<SIEMEventLogger> siemEventLogger;
        // The status check of each cycle; none: every cycle finds the extension unavailable.
        std::shared_ptr<const ExtensionRequestHandler> extensionRequests;
        // A new client of the uploader service for each sync; none: every sync fails to reach it.
        std::function<platform::xpc::Client()> velmoraClient;
        // What the loop sleeps on; must outlive the beacon.
        platform::foundation::ContinuousClock* clock = &platform::foundation::systemContinuousClock();
    };

    DaemonEventsBeacon(common::ExtensionConnection extension, Collaborators collaborators);
    // Cancels every loop and waits for them.
    ~DaemonEventsBeacon() override;
    DaemonEventsBeacon(const DaemonEventsBeacon&) = delete;
    DaemonEventsBeacon& operator=(const DaemonEventsBeacon&) = delete;

    bool hasBeaconTask() const override;
    void start(const common::EDRConfig& config) override;
    void apply(const std::optional<common::EDRConfig>& config) override;
    void cancelBeaconTask() override;

    // The working configuration.
    std::optional<common::EDRConfig> config() const;
    // Waits until every loop that was cancelled, replaced or ended by itself has ended (tests).
    void waitForEndedLoops();
    // Whether the held loop task has ended by itself (tests).
    bool beaconTaskEnded() const;

    // The configuration a cycle applies when the portal sends `received` while `working` is in
    // force: the working one keeps its local settings and local rules.
    static common::EDRConfig merged(const std::optional<common::EDRConfig>& working, const common::EDRConfig& received);

    // Category "events-beacon" under the main bundle's identifier.
    static const platform::oslog::Logger& logger();

private:
    struct Loop {
        std::uint64_t id = 0;
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void applyLocked(const std::optional<common::EDRConfig>& config);
    void runBeaconLoop(std::stop_token stop, std::uint64_t loopID);
    void sync(std::uint64_t loopID);
    void processServerConfig(const std::optional<common::EDRConfig>& received, std::uint64_t loopID);
    // Whether the loop is still the held one and not cancelled.
    bool isCurrentLoop(std::uint64_t loopID) const;
    // Moves the held loop, asked to stop, to the ended list; joins loops of that list that ended.
    void retireLoopLocked(std::vector<Loop>& finished);

    const common::ExtensionConnection extension_;
    const Collaborators collaborators_;

    // One start or apply at a time, held across the extension call and the file write, so that the
    // configuration the extension, the SIEM feed and the file last received is the one kept. Never
    // held across a pause, the status check, a sync's calls or a wait for a loop; readers and
    // cancellation never take it.
    std::mutex operation_;
    // Guards config_, beaconTask_, retired_ and nextLoopID_; never held across a call, a file
    // write, a pause or a join.
    mutable std::mutex state_;
    std::optional<common::EDRConfig> config_;
    std::optional<Loop> beaconTask_;
    std::vector<Loop> retired_;  // cancelled or replaced, not yet joined
    std::uint64_t nextLoopID_ = 1;
};

}  // namespace tarvelon::app
