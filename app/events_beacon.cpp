#include "app/events_beacon.h"

#include <condition_variable>

#include "platform/foundation/bundle.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;

namespace {

// The loop of one configuration: it holds the configuration until it is cancelled.
std::jthread startLoop(common::EDRConfig config) {
    return std::jthread([config = std::move(config)](std::stop_token stop) {
        std::mutex mutex;  // guards nothing; the wait needs one
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
    });
}

}  // namespace

DaemonEventsBeacon::DaemonEventsBeacon(common::ExtensionConnection extension, SIEMHandOver siem)
    : extension_(std::move(extension)), siem_(std::move(siem)) {}

DaemonEventsBeacon::~DaemonEventsBeacon() { cancelBeaconTask(); }

const platform::oslog::Logger& DaemonEventsBeacon::logger() {
    static const platform::oslog::Logger logger(fnd::Bundle::main().bundleIdentifier().value_or(""), "events-beacon");
    return logger;
}

bool DaemonEventsBeacon::hasBeaconTask() const {
    std::lock_guard state(state_);
    return beaconTask_.joinable();
}

std::optional<common::EDRConfig> DaemonEventsBeacon::config() const {
    std::lock_guard state(state_);
    return config_;
}

void DaemonEventsBeacon::start(const common::EDRConfig& config) {
    std::jthread previous;  // asked to stop and joined when this returns, after both locks
    std::lock_guard operation(operation_);
    applyLocked(config);
    std::jthread loop = startLoop(config);
    std::lock_guard state(state_);
    previous = std::exchange(beaconTask_, std::move(loop));
}

void DaemonEventsBeacon::apply(const std::optional<common::EDRConfig>& config) {
    std::lock_guard operation(operation_);
    applyLocked(config);
}

void DaemonEventsBeacon::cancelBeaconTask() {
    std::jthread previous;
    {
        std::lock_guard state(state_);
        previous = std::exchange(beaconTask_, std::jthread());
    }
    // `previous` is asked to stop and joined here.
}

void DaemonEventsBeacon::applyLocked(const std::optional<common::EDRConfig>& config) {
    bool delivered = true;
    try {
        extension_.updateConfig(config);
    } catch (const xpc::XPCError& error) {
        if (error.value() != xpc::XPCErrorKind::connectionInvalid) throw;
        logger().error("Got connectionInvalid when applying EDR config, extension may not be running");
        delivered = false;
    }
    if (delivered && siem_) siem_(config);
    {
        std::lock_guard state(state_);
        config_ = config;
    }
    if (config) {
        config->save();
    } else {
        common::EDRConfig::removeSavedConfig();
    }
}

}  // namespace tarvelon::app
