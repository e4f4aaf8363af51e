#include "velmora/velmora_service.h"

#include <limits>

#include "platform/foundation/coding.h"
#include "platform/url_session/url_session.h"
#include "velmora/event_uploaders.h"

namespace tarvelon::velmora {

namespace EDR = common::DaemonToVelmora::EDR;
namespace SIEM = common::DaemonToVelmora::SIEM;
using common::EDRConfig;
using common::ErrorClass;
using common::VelmoraError;

namespace {

// The portal's setting is unsigned, the retrier's interval signed: beyond the signed range the
// longest signed interval is meant.
std::int64_t clampedInterval(std::uint64_t seconds) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(seconds > largest ? largest : seconds);
}

}  // namespace

void BugsnagErrorReporter::report(ErrorClass errorClass, std::string message, std::optional<float> sampleRate,
                                  platform::foundation::SourceLocation location) {
    bugsnag_.reportError(errorClass, std::move(message), sampleRate, location);
}

std::string localizedDescription(const std::exception& error) {
    if (const auto* label = dynamic_cast<const LabelRuleProcessor::Error*>(&error)) {
        return label->localizedDescription();
    }
    if (const auto* sync = dynamic_cast<const SyncResponseError*>(&error)) return sync->localizedDescription();
    if (const auto* url = dynamic_cast<const platform::url_session::URLError*>(&error)) {
        return std::string(platform::url_session::describeCode(url->code()));
    }
    return error.what();
}

ErrorClass networkErrorClass(const std::exception& error) {
    const auto* urlError = dynamic_cast<const platform::url_session::URLError*>(&error);
    if (urlError == nullptr) return ErrorClass::network;
    switch (urlError->code()) {
        case -1200:
            return ErrorClass::sslMismatch;
        case -1005:
        case -1001:
            return ErrorClass::networkDroppedOrTimedOut;
        default:
            return ErrorClass::network;
    }
}

std::map<std::string, LabelRuleset> rulesets(const SyncResponse& response) {
    std::map<std::string, LabelRuleset> result;
    if (response.multiLabelConfigs) {
        for (const auto& [name, ruleset] : *response.multiLabelConfigs) {
            if (ruleset.labelConfigHash && !ruleset.labelConfigHash->empty()) result.emplace(name, ruleset);
        }
    } else if (response.labelConfigHash) {
        result.emplace("default_rules", LabelRuleset{response.labelConfigHash, response.labelURLString});
    }
    return result;
}

VelmoraService::VelmoraService(common::AgentConfig agentConfig, Collaborators collaborators)
    : agentConfig_(std::move(agentConfig)), collaborators_(std::move(collaborators)) {}

void VelmoraService::registerRoutes(platform::xpc::Server& server) {
    namespace routes = common::DaemonToVelmora;
    server.registerRoute(routes::edrUploadEventsToServer(),
                         [this](const EDR::UploadEventsRequest& request) { return uploadEventsToServer(request); });
    server.registerRoute(routes::edrFetchConfig(),
                         [this](const EDR::FetchConfigRequest& request) { return fetchConfig(request); });
    server.registerRoute(routes::siemUploadEventsToServer(), [this](const SIEM::UploadEventsRequest& request) {
        return siemUploadEventsToServer(request);
    });
}

EDR::UploadEventsResult VelmoraService::uploadEventsToServer(const EDR::UploadEventsRequest& request) {
    logger_.log("Received uploadEventsToServer XPC call from daemon with %ld payloads",
                static_cast<long>(request.payloads.size()));
    if (request.payloads.empty()) return getConfigFromServer(request.config);

    common::UploadResults uploadResults;
    SyncResponse syncResponse;
    try {
        PortalServer portalServer(agentConfig_, request.config, &collaborators_.uploadRetrier,
                                  collaborators_.portalOptions);
        EDREventUploader uploader(portalServer);
        logger_.log("Attempting to sync to server");
        syncResponse = portalServer.sync(uploader, request.payloads);
        uploadResults = portalServer.uploadChunks(uploader, request.payloads, syncResponse);
    } catch (const std::exception& error) {
        logger_.error("Problem syncing with server: %{public}@", localizedDescription(error));
        notifyBugsnag("Failed to sync with server", &error, 0.01f);
        return EDR::UploadEventsResult::syncFailed(
            VelmoraError(VelmoraError::Operation::sync, localizedDescription(error)));
    }

    auto processed = process(syncResponse, request.config);
    std::optional<EDRConfig> configFromServer;
    if (processed.labelError) {
        logger_.error("Synced, but ignoring new config due to error downloading label rules: %{public}@",
                      processed.labelError->description());
    } else {
        configFromServer = std::move(processed.config);
    }
    logger_.log("Server sync completed!");

    std::string messages;
    long failures = 0;
    for (const auto& [payload, attempt] : uploadResults) {
        const std::string* message = nullptr;
        if (const auto* failed = std::get_if<common::EventPayload::UploadAttempt::FailedToUpload>(&attempt.value())) {
            message = &failed->errorMessage;
        } else if (const auto* unnoticed =
                       std::get_if<common::EventPayload::UploadAttempt::FailedToNotifyPortal>(&attempt.value())) {
            message = &unnoticed->errorMessage;
        }
        if (message == nullptr) continue;
        if (failures++ > 0) messages += "\n";
        messages += *message;
    }
    if (failures > 0) {
        logger_.error("%ld chunks failed to upload to S3:\n%{public}s", failures, messages);
        notifyBugsnag("Errors uploading " + std::to_string(failures) + " EDR payloads to S3: " + messages, nullptr,
                      0.01f);
    } else {
        logger_.log("Uploading events was successful!");
    }
    return EDR::UploadEventsResult::syncCompleted(std::move(configFromServer), std::move(uploadResults));
}

EDR::UploadEventsResult VelmoraService::fetchConfig(const EDR::FetchConfigRequest&) {
    logger_.log("Received fetchConfig XPC call from daemon");
    return getConfigFromServer(std::nullopt);
}

SIEM::UploadEventsResult VelmoraService::siemUploadEventsToServer(const SIEM::UploadEventsRequest& request) {
    if (request.payloads.empty()) return SIEM::UploadEventsResult::syncCompleted({});
    try {
        PortalServer portalServer(agentConfig_, request.edrConfig, &collaborators_.uploadRetrier,
                                  collaborators_.portalOptions);
        SIEMEventUploader uploader(portalServer, request.edrConfig);
        const auto syncResponse = portalServer.sync(uploader, request.payloads);
        return SIEM::UploadEventsResult::syncCompleted(
            portalServer.uploadChunks(uploader, request.payloads, syncResponse));
    } catch (const std::exception& error) {
        return SIEM::UploadEventsResult::syncFailed(
            VelmoraError(VelmoraError::Operation::sync, localizedDescription(error)));
    }
}

EDR::UploadEventsResult VelmoraService::getConfigFromServer(const std::optional<EDRConfig>& currentConfig) {
    const auto fail = [this](const std::exception& error) {
        logger_.error("getConfigFromServer: sync FAILED: %{public}@", localizedDescription(error));
        notifyBugsnag("Failed to get EDR config from server", &error, 0.01f);
        return EDR::UploadEventsResult::syncFailed(
            VelmoraError(VelmoraError::Operation::sync, localizedDescription(error)));
    };
    SyncResponse syncResponse;
    try {
        PortalServer portalServer(agentConfig_, currentConfig, nullptr, collaborators_.portalOptions);
        EDREventUploader uploader(portalServer);
        syncResponse = portalServer.sync(uploader, {});
    } catch (const std::exception& error) {
        return fail(error);
    }
    auto processed = process(syncResponse, currentConfig);
    if (processed.labelError) return fail(*processed.labelError);
    return EDR::UploadEventsResult::syncCompleted(std::move(processed.config), {});
}

VelmoraService::Processed VelmoraService::process(const SyncResponse& syncResponse,
                                                  const std::optional<EDRConfig>& currentConfig, bool) {
    std::optional<EDRConfig::Settings> settings;
    if (syncResponse.overrideConfig) settings = syncResponse.overrideConfig->settings;
    const auto newRulesets = rulesets(syncResponse);
    std::map<std::string, std::string> hashes;
    for (const auto& [name, ruleset] : newRulesets) hashes.emplace(name, ruleset.labelConfigHash.value_or(""));
    Processed processed{EDRConfig(std::move(settings), syncResponse.overrideVersion.value_or(""), std::move(hashes)),
                        std::nullopt};

    const std::map<std::string, std::string> existing =
        currentConfig ? currentConfig->labelHashesByRuleset : std::map<std::string, std::string>{};
    try {
        collaborators_.labelRuleProcessor.processConfigChanges(existing, newRulesets);
    } catch (const std::exception& error) {
        const std::string description = localizedDescription(error);
        logger_.error("Unable to process label config changes in fetchConfig: %{public}@", description);
        collaborators_.reporter.report(ErrorClass::labelRuleDownload, "Downloading EDR labels failed: " + description,
                                       0.01f, platform::foundation::SourceLocation::current());
        processed.labelError = VelmoraError(VelmoraError::Operation::downloadLabelRules, description);
        return processed;
    }
    collaborators_.uploadRetrier.setBaseRetryInterval(clampedInterval(processed.config.settings.siemBaseRetryInterval));
    return processed;
}

void VelmoraService::notifyBugsnag(const std::string& message, const std::exception* error,
                                   std::optional<float> sampleRate, platform::foundation::SourceLocation location) {
    if (error == nullptr) {
        collaborators_.reporter.report(ErrorClass::network, message, sampleRate, location);
        return;
    }
    collaborators_.reporter.report(networkErrorClass(*error), message + ": " + localizedDescription(*error), sampleRate,
                                   location);
}

}  // namespace tarvelon::velmora
