// EnableEDR, DisableEDR and the start of event monitoring: the daemon fetches a configuration
// through the uploader and hands it to the events beacon, whose loop task is what "monitoring is
// on" means. EDRConfig.plist, which the beacon keeps, makes a restarted daemon resume monitoring.

#include <chrono>
#include <filesystem>

#include "app/monitoring/events_beacon.h"
#include "app/monitoring/local_label_rules.h"
#include "app/rpc/service_provider.h"
#include "platform/foundation/json.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace EDR = common::DaemonToVelmora::EDR;
using common::EDRConfig;
using common::LabelRuleStore;

namespace {

constexpr std::chrono::seconds kRestartRetryInterval{60};

std::string quoted(const std::string& text) { return fnd::encodeJSON(text); }

std::string describe(const std::optional<LabelRuleStore>& store) { return store ? store->description() : "nil"; }

// The configuration as a log line shows it: its type and every field with its value.
std::string describe(const EDRConfig& config) {
    return "EDRConfig(settings: " + fnd::encodeJSON(config.settings) +
           ", configVersion: " + quoted(config.configVersion) +
           ", usesLocalSettings: " + (config.usesLocalSettings ? "true" : "false") +
           ", labelHashesByRuleset: " + fnd::encodeJSON(config.labelHashesByRuleset) +
           ", localLabelRules: " + describe(config.localLabelRules) +
           ", legacyInlineLabelRules: " + describe(config.legacyInlineLabelRules) + ")";
}

}  // namespace

std::string ServiceProvider::failureDescription(const std::exception& failure) {
    if (const auto* undescribed = dynamic_cast<const ErrorsFailure*>(&failure)) {
        return undescribed->localizedDescription();
    }
    return failure.what();
}

grpc::Status ServiceProvider::EnableEDR(grpc::ServerContext*, const sysext_v1::EnableEDRRequest* request,
                                        sysext_v1::EnableEDRResponse* response) {
    return forwardToHandler(response, [&] { return enableEDR(*request); });
}

grpc::Status ServiceProvider::DisableEDR(grpc::ServerContext*, const sysext_v1::DisableEDRRequest* request,
                                         sysext_v1::DisableEDRResponse* response) {
    return forwardToHandler(response, [&] { return disableEDR(*request); });
}

sysext_v1::EnableEDRResponse ServiceProvider::enableEDR(const sysext_v1::EnableEDRRequest&) {
    sysext_v1::EnableEDRResponse response;
    const auto fail = [&response](std::string text) {
        response.set_success(false);
        response.set_error(std::move(text));
        return response;
    };

    std::optional<ExtensionProperties> properties;
    try {
        properties = collaborators_.extensionRequests->check();
    } catch (const std::exception&) {
        // Reported like a missing extension.
    }
    if (!properties || !properties->isEnabled || properties->isAwaitingUserApproval) {
        return fail("extension is not installed/approved");
    }

    bool fullDiskAccess = false;
    try {
        fullDiskAccess = collaborators_.extensionConnection().checkFullDiskAccess();
    } catch (const std::exception&) {
        // A query that fails counts as no access.
    }
    if (!fullDiskAccess) return fail("extension requires Full Disk Access");

    if (!collaborators_.eventsBeacon->hasBeaconTask()) {
        try {
            startEDR(std::nullopt, {});
        } catch (const std::exception& failure) {
            return fail("Unable to start beacon: " + failureDescription(failure));
        }
    }
    response.set_success(true);
    return response;
}

sysext_v1::DisableEDRResponse ServiceProvider::disableEDR(const sysext_v1::DisableEDRRequest&) {
    {
        // A start-up task still retrying would otherwise start monitoring later, against this request.
        std::lock_guard lock(edrStartMutex_);
        restartStop_.request_stop();
    }

    sysext_v1::DisableEDRResponse response;
    EventsBeacon& beacon = *collaborators_.eventsBeacon;
    if (!beacon.hasBeaconTask()) {
        response.set_success(false);
        response.set_error("EDR is not active");
        return response;
    }
    logger().log("Stopping events beacon");
    beacon.cancelBeaconTask();
    try {
        beacon.apply(std::nullopt);
    } catch (const std::exception& failure) {
        const std::string description = failureDescription(failure);
        logger().error("Error unsubscribing from events: %{public}@", description);
        response.set_success(false);
        response.set_error(description);
        return response;
    }
    response.set_success(true);
    return response;
}

void ServiceProvider::startEDR(const std::optional<std::string>& configPath,
                               const std::vector<std::string>& tagsPaths) {
    startEDR(configPath, tagsPaths, nullptr);
}

bool ServiceProvider::startEDR(const std::optional<std::string>& configPath, const std::vector<std::string>& tagsPaths,
                               const std::stop_token* stop) {
    std::optional<LabelRuleStore> localRules;
    if (!tagsPaths.empty()) localRules = parseRules(tagsPaths);

    const EDRConfig config = fetchConfig(configPath, localRules);

    std::unique_lock lock(edrStartMutex_, std::defer_lock);
    if (stop) {
        lock.lock();
        if (stop->stop_requested()) return false;
    }
    logger().log("Starting event beacon with config: %{public}s", describe(config));
    collaborators_.eventsBeacon->start(config);
    return true;
}

EDRConfig ServiceProvider::fetchConfig(const std::optional<std::string>& configPath,
                                       const std::optional<LabelRuleStore>& localLabelRules) {
    std::optional<EDRConfig> local;
    if (configPath) {
        local = EDRConfig::load(fnd::URL::fileURL(std::filesystem::absolute(*configPath).string()));
        local->usesLocalSettings = true;
    }

    const EDR::FetchConfigRequest request{local ? local->configVersion : "0", localLabelRules.has_value()};
    const EDR::UploadEventsResult reply =
        collaborators_.velmoraClient().send(common::DaemonToVelmora::edrFetchConfig(), request);
    if (const auto* failed = std::get_if<EDR::UploadEventsResult::SyncFailed>(&reply.value())) throw failed->error;
    const auto& completed = std::get<EDR::UploadEventsResult::SyncCompleted>(reply.value());
    if (!completed.configFromServer) throw error(Errors::noAvailableEDRConfig);

    EDRConfig result = *completed.configFromServer;
    if (local) {
        // The local file decides everything but the rule-set hashes, which stay the portal's unless
        // the file carries rules of its own.
        auto hashes = local->localLabelRules ? local->labelHashesByRuleset : result.labelHashesByRuleset;
        result = std::move(*local);
        result.labelHashesByRuleset = std::move(hashes);
    }
    if (localLabelRules) result.localLabelRules = *localLabelRules;
    return result;
}

void ServiceProvider::restartEDRIfPreviouslyEnabled() {
    if (!EDRConfig::savedConfigExists()) {
        logger().log("No saved EDR config, EDR was not running");
        return;
    }

    std::stop_source stop;
    {
        std::lock_guard lock(edrStartMutex_);
        restartStop_ = stop;
    }
    backgroundTasks_.start([this, stop](std::stop_token providerStop) mutable {
        // Either the provider going away or a DisableEDR ends the retries.
        const std::stop_callback ending(providerStop, [&stop] { stop.request_stop(); });
        const std::stop_token token = stop.get_token();

        logger().log("Saved EDR config exists, requesting newest config from server");
        while (!token.stop_requested()) {
            try {
                startEDR(std::nullopt, {}, &token);
                return;
            } catch (const std::exception& failure) {
                logger().error("Unable to fetch EDR config, retrying in %ld seconds: %{public}@",
                               static_cast<long>(kRestartRetryInterval.count()), failureDescription(failure));
            }
            if (!collaborators_.clock->sleepFor(kRestartRetryInterval, token)) return;
        }
    });
}

}  // namespace tarvelon::app
