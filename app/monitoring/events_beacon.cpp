#include "app/monitoring/events_beacon.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;
namespace EDR = common::DaemonToVelmora::EDR;
using common::EDRConfig;

namespace {

std::string describe(const EDRConfig& config) {
    try {
        return fnd::encodeJSON(config);
    } catch (const std::exception& error) {
        return std::string("<unprintable configuration: ") + error.what() + ">";
    }
}

// The interval as a wait: seconds beyond what 64-bit nanoseconds hold become the longest wait.
fnd::ContinuousClock::Duration beaconPause(std::uint64_t seconds) {
    return fnd::ContinuousClock::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

DaemonEventsBeacon::DaemonEventsBeacon(common::ExtensionConnection extension, Collaborators collaborators)
    : extension_(std::move(extension)), collaborators_(std::move(collaborators)) {}

DaemonEventsBeacon::~DaemonEventsBeacon() {
    cancelBeaconTask();
    waitForEndedLoops();
}

const platform::oslog::Logger& DaemonEventsBeacon::logger() {
    static const platform::oslog::Logger logger(fnd::Bundle::main().bundleIdentifier().value_or(""), "events-beacon");
    return logger;
}

bool DaemonEventsBeacon::hasBeaconTask() const {
    std::lock_guard state(state_);
    return beaconTask_.has_value();
}

bool DaemonEventsBeacon::beaconTaskEnded() const {
    std::lock_guard state(state_);
    return beaconTask_ && beaconTask_->finished->load();
}

std::optional<EDRConfig> DaemonEventsBeacon::config() const {
    std::lock_guard state(state_);
    return config_;
}

void DaemonEventsBeacon::start(const EDRConfig& config) {
    std::vector<Loop> finished;  // joined when this returns, after both locks
    std::lock_guard operation(operation_);
    applyLocked(config);
    std::lock_guard state(state_);
    retireLoopLocked(finished);
    const std::uint64_t id = nextLoopID_++;
    auto done = std::make_shared<std::atomic<bool>>(false);
    beaconTask_ = Loop{id, std::jthread([this, id, done](std::stop_token stop) {
                           runBeaconLoop(std::move(stop), id);
                           done->store(true);
                       }),
                       done};
}

void DaemonEventsBeacon::apply(const std::optional<EDRConfig>& config) {
    std::lock_guard operation(operation_);
    applyLocked(config);
}

void DaemonEventsBeacon::cancelBeaconTask() {
    std::vector<Loop> finished;
    std::lock_guard state(state_);
    retireLoopLocked(finished);
}

void DaemonEventsBeacon::retireLoopLocked(std::vector<Loop>& finished) {
    if (beaconTask_) {
        beaconTask_->thread.request_stop();
        retired_.push_back(std::move(*beaconTask_));
        beaconTask_.reset();
    }
    // Loops that have ended are joined by the caller, outside the lock; one still inside a sync
    // stays until it ends.
    const auto ended = std::stable_partition(retired_.begin(), retired_.end(),
                                             [](const Loop& loop) { return !loop.finished->load(); });
    std::move(ended, retired_.end(), std::back_inserter(finished));
    retired_.erase(ended, retired_.end());
}

void DaemonEventsBeacon::waitForEndedLoops() {
    std::vector<Loop> loops;
    {
        std::lock_guard state(state_);
        loops.swap(retired_);
        if (beaconTask_ && beaconTask_->finished->load()) {
            // Ended by itself: the handle stays, its thread is joined.
            loops.push_back(Loop{beaconTask_->id, std::move(beaconTask_->thread), beaconTask_->finished});
        }
    }
    loops.clear();  // joins
}

bool DaemonEventsBeacon::isCurrentLoop(std::uint64_t loopID) const {
    std::lock_guard state(state_);
    return beaconTask_ && beaconTask_->id == loopID && !beaconTask_->thread.get_stop_token().stop_requested();
}

void DaemonEventsBeacon::applyLocked(const std::optional<EDRConfig>& config) {
    bool delivered = true;
    try {
        extension_.updateConfig(config);
    } catch (const xpc::XPCError& error) {
        if (error.value() != xpc::XPCErrorKind::connectionInvalid) throw;
        logger().error("Got connectionInvalid when applying EDR config, extension may not be running");
        delivered = false;
    }
    if (delivered && collaborators_.siemEventLogger) collaborators_.siemEventLogger->applyConfig(config);
    {
        std::lock_guard state(state_);
        config_ = config;
    }
    if (config) {
        config->save();
    } else {
        EDRConfig::removeSavedConfig();
    }
}

void DaemonEventsBeacon::runBeaconLoop(std::stop_token stop, std::uint64_t loopID) {
    while (!stop.stop_requested()) {
        const auto current = config();
        const std::uint64_t interval = current ? current->settings.beaconInterval : 0;
        if (interval == 0) {
            logger().error("Beacon received nil or nonpositive interval %lu, quitting",
                           static_cast<unsigned long>(interval));
            return;
        }
        logger().log("Beacon is sleeping for %lu seconds", static_cast<unsigned long>(interval));
        try {
            collaborators_.clock->sleep(beaconPause(interval), stop);
        } catch (const fnd::CancellationError&) {
            return;
        }
        if (stop.stop_requested()) return;

        std::optional<ExtensionProperties> properties;
        try {
            if (collaborators_.extensionRequests) properties = collaborators_.extensionRequests->check();
        } catch (const std::exception& error) {
            // Ending here would leave monitoring reported active with no loop behind it.
            logger().error("Unable to check the extension's status, beacon going back to sleep: %{public}@", error);
            continue;
        }
        if (properties && properties->isEnabled && !properties->isAwaitingUserApproval) {
            logger().log("Beacon is contacting extension");
            try {
                sync(loopID);
            } catch (const std::exception& error) {
                logger().error("Error contacting XPC process: %{public}@", error);
            }
        } else {
            logger().log("Extension not available, beacon going back to sleep");
        }
    }
}

void DaemonEventsBeacon::sync(std::uint64_t loopID) {
    // One snapshot for both requests: a configuration applied meanwhile changes neither.
    const auto snapshot = config();
    if (!snapshot) return;
    logger().log("Calling retrieveEventPayloads to get URLs");
    std::optional<common::SIEMMetrics> metrics;
    if (collaborators_.siemEventLogger) metrics = collaborators_.siemEventLogger->currentMetrics();
    const std::vector<common::EventPayload> payloads = extension_.retrieveEventPayloads({*snapshot, metrics});
    logger().log("Sending %ld chunks", static_cast<long>(payloads.size()));
    // Sent even without payloads: the portal's sync is also how a new configuration arrives.
    logger().log("Syncing with portal via XPC service");

    common::SyncResult result{false, payloads, std::nullopt};
    try {
        if (!collaborators_.velmoraClient) {
            throw xpc::XPCError(xpc::XPCErrorKind::connectionInvalid, "no uploader service");
        }
        const EDR::UploadEventsResult reply = collaborators_.velmoraClient().send(
            common::DaemonToVelmora::edrUploadEventsToServer(), EDR::UploadEventsRequest{payloads, *snapshot});
        if (const auto* failed = std::get_if<EDR::UploadEventsResult::SyncFailed>(&reply.value())) {
            logger().error("Request to server failed with error: %{public}@", failed->error.description());
        } else {
            const auto& completed = std::get<EDR::UploadEventsResult::SyncCompleted>(reply.value());
            result.syncSucceeded = true;
            result.uploads = completed.uploadResults;
            try {
                processServerConfig(completed.configFromServer, loopID);
            } catch (const std::exception& error) {
                logger().log("Failed to apply config from portal: %{public}@", error);
            }
        }
    } catch (const std::exception& error) {
        logger().log("Failed to apply config from portal: %{public}@", error);
    }

    logger().info("Recording result of server sync");
    try {
        extension_.recordSyncResult(result);
    } catch (const std::exception& error) {
        logger().error("Problem recording result of sync: %{public}@", error);
    }
}

EDRConfig DaemonEventsBeacon::merged(const std::optional<EDRConfig>& working, const EDRConfig& received) {
    if (!working) return received;
    EDRConfig result = received;
    if (working->usesLocalSettings) {
        result.settings = working->settings;
        result.configVersion = working->configVersion;
    }
    result.usesLocalSettings = working->usesLocalSettings;
    if (working->localLabelRules) result.labelHashesByRuleset = working->labelHashesByRuleset;
    result.localLabelRules = working->localLabelRules;
    result.legacyInlineLabelRules = working->legacyInlineLabelRules;
    return result;
}

void DaemonEventsBeacon::processServerConfig(const std::optional<EDRConfig>& received, std::uint64_t loopID) {
    if (!received) {
        logger().info("No new configuration received from portal, nothing to apply");
        return;
    }
    logger().log("Beacon received new configuration from portal: %{public}s", describe(*received));
    // Held from the check to the apply, so that a start or the daemon's stop comes before or after
    // this apply as a whole.
    std::lock_guard operation(operation_);
    if (!isCurrentLoop(loopID)) {
        // Applied late, it would turn monitoring back on after the stop and write the file again.
        logger().log("Beacon was stopped or restarted during this sync, discarding the configuration from portal");
        return;
    }
    const EDRConfig updated = merged(config(), *received);
    logger().log("Updated working config: %{public}s", describe(updated));
    applyLocked(updated);
}

}  // namespace tarvelon::app
