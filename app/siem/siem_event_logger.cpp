#include "app/siem/siem_event_logger.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "common/reporting/signal_handler.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace SIEM = common::DaemonToVelmora::SIEM;

namespace {

std::string describe(const std::optional<common::EDRConfig>& config) {
    if (!config) return "nil";
    try {
        return fnd::encodeJSON(*config);
    } catch (const std::exception& error) {
        return std::string("<unprintable configuration: ") + error.what() + ">";
    }
}

std::string describe(const SIEM::UploadEventsResult& result) {
    try {
        return fnd::encodeJSON(result);
    } catch (const std::exception& error) {
        return std::string("<unprintable reply: ") + error.what() + ">";
    }
}

bool enablesEventLogs(const std::optional<common::EDRConfig>& config) {
    return config && config->settings.enableEventLogs;
}

}  // namespace

SIEMEventLogger::SIEMEventLogger(platform::xpc::Client xpcClient, std::shared_ptr<SIEMLogGatherer> logGatherer,
                                 std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator,
                                 fnd::ContinuousClock& clock)
    : logger_(fnd::Bundle::main().bundleIdentifier().value_or(""), "siem-event-logger"),
      xpcClient_(std::move(xpcClient)),
      logGatherer_(std::move(logGatherer)),
      logCoordinator_(std::move(logCoordinator)),
      clock_(clock) {}

std::shared_ptr<SIEMEventLogger> SIEMEventLogger::make(
    platform::xpc::Client xpcClient, std::shared_ptr<SIEMLogGatherer> logGatherer,
    std::shared_ptr<common::EventPayloadFileCoordinator> logCoordinator, fnd::ContinuousClock& clock) {
    std::shared_ptr<SIEMEventLogger> logger(
        new SIEMEventLogger(std::move(xpcClient), std::move(logGatherer), std::move(logCoordinator), clock));
    // The actions must not keep the logger alive: it ends with its owner, and the action then has
    // nothing left to write.
    const std::weak_ptr<SIEMEventLogger> weak = logger;
    for (const int signal : {SIGINT, SIGTERM}) {
        common::SignalHandler::shared().registerAction(signal, "flush queued SIEM events", [weak] {
            if (const auto strong = weak.lock()) strong->flushForShutdown();
        });
    }
    return logger;
}

SIEMEventLogger::~SIEMEventLogger() {
    {
        std::lock_guard lock(mutex_);
        retireLoopsLocked();
    }
    waitForStoppedLoops();
}

std::uint64_t SIEMEventLogger::gatherPauseSeconds(const common::EDRConfig::Settings& settings) {
    return std::max<std::uint64_t>(settings.siemPollingInterval, 10);
}

std::uint64_t SIEMEventLogger::uploadPauseSeconds(const common::EDRConfig::Settings& settings) {
    return std::max<std::uint64_t>(settings.siemUploadInterval, 30);
}

void SIEMEventLogger::applyConfig(const std::optional<common::EDRConfig>& config) {
    logger_.log("SIEM logger is applying new config: %{public}s", describe(config));
    std::lock_guard lock(mutex_);
    const bool wasEnabled = enablesEventLogs(edrConfig_);
    const bool nowEnabled = enablesEventLogs(config);
    edrConfig_ = config;
    if (wasEnabled && !nowEnabled) {
        stopLocked();
    } else if (!wasEnabled && nowEnabled) {
        startLocked();
    }
}

void SIEMEventLogger::start() {
    std::lock_guard lock(mutex_);
    startLocked();
}

void SIEMEventLogger::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

void SIEMEventLogger::startLocked() {
    retireLoopsLocked();
    logger_.log("SIEM logger is starting!");
    gatherTask_ = spawn(&SIEMEventLogger::gatherLoop);
    beaconTask_ = spawn(&SIEMEventLogger::uploadLoop);
}

void SIEMEventLogger::stopLocked() {
    logger_.log("SIEM logger is shutting down!");
    retireLoopsLocked();
}

void SIEMEventLogger::retireLoopsLocked() {
    for (auto* task : {&beaconTask_, &gatherTask_}) {
        if (!*task) continue;
        (*task)->thread.request_stop();
        stopped_.push_back(std::move(**task));
        task->reset();
    }
}

SIEMEventLogger::Loop SIEMEventLogger::spawn(void (SIEMEventLogger::*body)(std::stop_token)) {
    // Threads of loops that have ended are joined here, so turning the feed on and off keeps no
    // dead threads; a loop still inside a call stays until it ends.
    std::vector<Loop> finished;
    collectStoppedLocked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    Loop loop{std::jthread([this, body, done](std::stop_token stop) {
                  (this->*body)(std::move(stop));
                  done->store(true);
              }),
              done};
    return loop;
}

void SIEMEventLogger::collectStoppedLocked(std::vector<Loop>& finished) {
    const auto ended = std::stable_partition(stopped_.begin(), stopped_.end(),
                                             [](const Loop& loop) { return !loop.finished->load(); });
    std::move(ended, stopped_.end(), std::back_inserter(finished));
    stopped_.erase(ended, stopped_.end());
}

void SIEMEventLogger::waitForStoppedLoops() {
    std::vector<Loop> stopped;
    {
        std::lock_guard lock(mutex_);
        stopped.swap(stopped_);
    }
    stopped.clear();  // joins
}

std::optional<common::EDRConfig> SIEMEventLogger::config() const {
    std::lock_guard lock(mutex_);
    return edrConfig_;
}

bool SIEMEventLogger::pause(std::uint64_t seconds, const std::stop_token& stop) {
    const auto clamped =
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max()));
    try {
        clock_.sleep(fnd::ContinuousClock::seconds(clamped), stop);
        return !stop.stop_requested();
    } catch (const fnd::CancellationError&) {
        return false;
    }
}

void SIEMEventLogger::gatherLoop(std::stop_token stop) {
    logGatherer_->resetAfterFlush();
    while (!stop.stop_requested()) {
        auto current = config();
        // Stopped with no configuration meanwhile: nothing to gather with.
        if (!current) return;
        if (!pause(gatherPauseSeconds(current->settings), stop)) return;
        current = config();
        if (!current) return;
        try {
            logGatherer_->gatherLogs(current->settings);
        } catch (const std::exception& error) {
            logger_.error("Gathering logs failed: %{public}@", error);
        }
    }
}

void SIEMEventLogger::uploadLoop(std::stop_token stop) {
    auto current = config();
    if (!current) return;
    if (!pause(uploadPauseSeconds(current->settings), stop)) return;
    while (!stop.stop_requested()) {
        current = config();
        if (!current) return;
        uploadOnce(*current);
        current = config();
        if (!current) return;
        const std::uint64_t seconds = uploadPauseSeconds(current->settings);
        logger_.log("Sleeping for %lu seconds", static_cast<unsigned long>(seconds));
        if (!pause(seconds, stop)) return;
    }
}

void SIEMEventLogger::uploadOnce(const common::EDRConfig& config) {
    logger_.log("Telling log gatherer to prepare for upload");
    logGatherer_->prepareForUpload(config.settings);

    std::vector<common::EventPayload> payloads;
    std::optional<common::UploadResults> results;
    try {
        payloads = logCoordinator_->retrievePendingUploads();
        // The configuration may have changed while the gatherer and the store worked.
        const auto current = this->config();
        if (!current) {
            // Stopped with no configuration: nothing to send with; the payloads go back as they were.
            logCoordinator_->postprocessUploadResults(payloads, std::nullopt);
            return;
        }
        logger_.log("Uploading %ld event files", static_cast<long>(payloads.size()));
        const SIEM::UploadEventsResult reply = xpcClient_.send(common::DaemonToVelmora::siemUploadEventsToServer(),
                                                               SIEM::UploadEventsRequest{payloads, *current});
        logger_.log("Got SIEM upload result: %{public}s", describe(reply));
        if (const auto* failed = std::get_if<SIEM::UploadEventsResult::SyncFailed>(&reply.value())) {
            logger_.error("Sync failed with error: %{public}@", failed->error);
        } else {
            results = std::get<SIEM::UploadEventsResult::SyncCompleted>(reply.value()).uploadResults;
        }
    } catch (const std::exception& error) {
        logger_.error("Error gathering logs: %{public}@", error);
        results.reset();
    }
    logCoordinator_->postprocessUploadResults(payloads, results);
}

common::SIEMMetrics SIEMEventLogger::currentMetrics() {
    common::SIEMMetrics gathered = logGatherer_->takeMetrics();
    common::SIEMMetrics deleted;
    deleted.eventsFilesDeleted = logCoordinator_->takeFilesDeleted();
    return gathered + deleted;
}

void SIEMEventLogger::flushForShutdown() {
    std::optional<common::EDRConfig> current;
    {
        std::lock_guard lock(mutex_);
        if (!enablesEventLogs(edrConfig_)) return;
        current = edrConfig_;
        stopLocked();
    }
    logger_.log("Writing events to disk for shutdown");
    logGatherer_->shutdown(current->settings);
}

}  // namespace tarvelon::app
