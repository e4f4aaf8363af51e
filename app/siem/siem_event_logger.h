#pragma once

// The daemon's SIEM feed. While the applied monitoring configuration enables event logs, two loops
// run: one has the gatherer read the unified log every polling interval (at least 10 s), the other
// every upload interval (at least 30 s) lets the gatherer write out its buffer, hands the pending
// payload files to the uploader service and gives the outcome back to the payload store. On SIGINT
// or SIGTERM it writes what the gatherer still holds to disk before the process exits.
//
// Each loop is a thread of its own, bound to the logger: the logger's destruction stops and joins
// them. `stop` only asks the loops to end and returns at once; a loop that is inside a call to the
// gatherer, the store or the uploader ends at its next check or pause. The logger's lock is never
// held across a pause or such a call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/siem/siem_log_gatherer.h"
#include "common/config/edr_config.h"
#include "common/config/siem_metrics.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/continuous_clock.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/client.h"

namespace tarvelon::app {

class SIEMEventLogger : public std::enable_shared_from_this<SIEMEventLogger> {
public:
    // Registers "flush queued SIEM events" for SIGINT, then SIGTERM; the actions hold the logger
    // weakly and do nothing once it is gone. `xpcClient` is the uploader's client for the
    // logger's lifetime; `clock` must outlive the logger.
    static std::shared_ptr<SIEMEventLogger> make(
        platform::xpc::Client xpcClient, std::shared_ptr<SIEMLogGatherer> logGatherer,
        std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator,
        platform::foundation::ContinuousClock& clock = platform::foundation::systemContinuousClock());

    // Stops the loops and waits for them.
    ~SIEMEventLogger();
    SIEMEventLogger(const SIEMEventLogger&) = delete;
    SIEMEventLogger& operator=(const SIEMEventLogger&) = delete;

    // Keeps the configuration (none too); starts the loops when event logs turn on, stops them
    // when they turn off, and otherwise leaves running loops to read the new settings at their
    // next step.
    void applyConfig(const std::optional<common::EDRConfig>& config);
    // Replaces both loops with new ones: the gatherer is reset and both first pauses run again.
    void start();
    // Asks both loops to end; returns at once.
    void stop();
    // The gatherer's counters plus the store's deleted files since the previous call; both are
    // zeroed in the same step.
    common::SIEMMetrics currentMetrics();
    // When event logs are on: stops the loops and has the gatherer write out everything it holds.
    void flushForShutdown();

    std::optional<common::EDRConfig> config() const;
    // Waits until every loop asked to end has ended (for tests and the destructor).
    void waitForStoppedLoops();

    // Pause lengths in seconds for the settings.
    static std::uint64_t gatherPauseSeconds(const common::EDRConfig::Settings& settings);
    static std::uint64_t uploadPauseSeconds(const common::EDRConfig::Settings& settings);

private:
    SIEMEventLogger(platform::xpc::Client xpcClient, std::shared_ptr<SIEMLogGatherer> logGatherer,
                    std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator,
                    platform::foundation::ContinuousClock& clock);

    struct Loop {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void startLocked();
    void stopLocked();
    // Asks both loops to end and moves them to `stopped_`.
    void retireLoopsLocked();
    Loop spawn(void (SIEMEventLogger::*body)(std::stop_token));
    void gatherLoop(std::stop_token stop);
    void uploadLoop(std::stop_token stop);
    // Pauses `seconds` on the clock; false when the pause was ended by a stop.
    bool pause(std::uint64_t seconds, const std::stop_token& stop);
    // One upload cycle with the settings read before it.
    void uploadOnce(const common::EDRConfig& config);
    // Joins the loops that asked to end and have ended.
    void collectStoppedLocked(std::vector<Loop>& finished);

    const platform::oslog::Logger logger_;
    const platform::xpc::Client xpcClient_;
    const std::shared_ptr<SIEMLogGatherer> logGatherer_;
    const std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator_;
    platform::foundation::ContinuousClock& clock_;

    // Guards edrConfig_, the loops and stopped_; never held across a pause, a join or a call into
    // the gatherer, the store or the uploader.
    mutable std::mutex mutex_;
    std::optional<common::EDRConfig> edrConfig_;
    std::optional<Loop> beaconTask_;  // the upload loop
    std::optional<Loop> gatherTask_;
    std::vector<Loop> stopped_;  // asked to end, not yet joined
};

}  // namespace tarvelon::app
