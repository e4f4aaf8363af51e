#pragma once

// The daemon's events beacon: the component that holds the monitoring configuration, hands it to
// the system extension and the SIEM feed, records it in EDRConfig.plist, and runs the sync loop
// while event monitoring is on. Monitoring is on exactly while the beacon holds a loop task.

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/config/edr_config.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

// What the service provider uses of the beacon. Each operation runs alone on the beacon.
class EventsBeacon {
public:
    virtual ~EventsBeacon() = default;

    // Whether a loop task is held: monitoring is active.
    virtual bool hasBeaconTask() const = 0;
    // Applies the configuration as `apply` does and fails with its failure, leaving the loop as it
    // was; then replaces the loop it holds, if any, with a new one for this configuration.
    virtual void start(const common::EDRConfig& config) = 0;
    // Sends the configuration to the extension (none: stop monitoring), hands it to the SIEM feed,
    // keeps it, and saves it to EDRConfig.plist (none: removes the file). Throws the extension's
    // failure, or the file's; an extension that is not running counts as told.
    virtual void apply(const std::optional<common::EDRConfig>& config) = 0;
    // Cancels and drops the loop task, if any.
    virtual void cancelBeaconTask() = 0;
};

// The daemon's beacon over one long-lived connection to the extension. Its loop task waits to be
// cancelled; the sync cycles run in it later.
class DaemonEventsBeacon final : public EventsBeacon {
public:
    // Receives each applied configuration (none: the feed stops).
    using SIEMHandOver = std::function<void(const std::optional<common::EDRConfig>&)>;

    explicit DaemonEventsBeacon(common::ExtensionConnection extension, SIEMHandOver siem = {});
    // Cancels the loop and waits for it.
    ~DaemonEventsBeacon() override;
    DaemonEventsBeacon(const DaemonEventsBeacon&) = delete;
    DaemonEventsBeacon& operator=(const DaemonEventsBeacon&) = delete;

    bool hasBeaconTask() const override;
    void start(const common::EDRConfig& config) override;
    void apply(const std::optional<common::EDRConfig>& config) override;
    void cancelBeaconTask() override;

    // The configuration last applied.
    std::optional<common::EDRConfig> config() const;

    // Category "events-beacon" under the main bundle's identifier.
    static const platform::oslog::Logger& logger();

private:
    void applyLocked(const std::optional<common::EDRConfig>& config);

    // One start or apply at a time, held across the extension call and the file write, so that the
    // configuration the extension, the SIEM feed and the file last received is the one kept.
    // Readers never take it.
    std::mutex operation_;
    // Guards config_ and beaconTask_; never held across a call, a file write or a join.
    mutable std::mutex state_;
    const common::ExtensionConnection extension_;
    const SIEMHandOver siem_;
    std::optional<common::EDRConfig> config_;
    std::jthread beaconTask_;  // joinable exactly while monitoring is active
};

}  // namespace tarvelon::app
