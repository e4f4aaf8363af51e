#include "sysext/client/event_monitor.h"

#include <limits>
#include <string>

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
using common::UpdateConfigError;
using common::UpdateConfigFailure;

namespace {

[[noreturn]] void fail(UpdateConfigError error) {
    throw UpdateConfigFailure(error, std::string(common::caseName(error)));
}

}  // namespace

BasicEventMonitor::BasicEventMonitor(es::EsApi& api, std::shared_ptr<EventProcessing> processor,
                                     const std::vector<es::es_event_type_t>& eventTypes, ClientSetup clientSetup)
    : api_(api), eventHandler_(std::make_shared<EventHandler>(api, std::move(processor))) {
    createClient();
    try {
        if (clientSetup && esClient_ != nullptr) clientSetup(esClient_, *eventHandler_->processor());
        subscribe(eventTypes);
    } catch (...) {
        // No monitor is left behind, so no client may be either.
        if (esClient_ != nullptr) api_.deleteClient(std::exchange(esClient_, nullptr));
        eventHandler_->finishStream();
        throw;
    }
}

BasicEventMonitor::~BasicEventMonitor() {
    if (esClient_ != nullptr) api_.deleteClient(std::exchange(esClient_, nullptr));
    eventHandler_->finishStream();
}

void BasicEventMonitor::createClient() {
    if (esClient_ != nullptr) {
        logger_.error("Attempted to create ES client but one already exists");
        fail(UpdateConfigError::clientAlreadyExists);
    }
    logger_.info("Creating new ES client");
    es::es_client_t* client = nullptr;
    const es::es_new_client_result_t result = api_.newClient(
        &client,
        [handler = eventHandler_](es::es_client_t*, const es::es_message_t* message) { handler->enqueue(message); });
    switch (result) {
        case es::ES_NEW_CLIENT_RESULT_SUCCESS:
            esClient_ = client;
            logger_.info("Initializing ES client succeeded!");
            eventHandler_->startProcessing();
            return;
        case es::ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT:
            logger_.error("Invalid arguments when creating ES client");
            fail(UpdateConfigError::invalidArguments);
        case es::ES_NEW_CLIENT_RESULT_ERR_INTERNAL:
            logger_.error("ES client encountered an internal error");
            fail(UpdateConfigError::internalError);
        case es::ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED:
            logger_.error("Initializing ES failed because no entitlement");
            fail(UpdateConfigError::needsEntitlement);
        case es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED:
            fail(UpdateConfigError::needsFullDiskAccess);
        case es::ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED:
            logger_.error("ES client not running as root");
            fail(UpdateConfigError::notPrivileged);
        default:
            logger_.error("Unknown error for ES client");
            fail(UpdateConfigError::unknown);
    }
}

void BasicEventMonitor::subscribe(const std::vector<es::es_event_type_t>& eventTypes) {
    if (esClient_ == nullptr) fail(UpdateConfigError::clientNotInitialized);
    if (eventTypes.size() > std::numeric_limits<std::uint32_t>::max()) fail(UpdateConfigError::invalidArguments);
    const es::es_return_t result =
        api_.subscribe(esClient_, eventTypes.data(), static_cast<std::uint32_t>(eventTypes.size()));
    if (result == es::ES_RETURN_SUCCESS) {
        monitoredEventTypes_.insert(eventTypes.begin(), eventTypes.end());
        return;
    }
    logger_.error("Subscribing to ES events failed: error code was %u", static_cast<std::uint32_t>(result));
    api_.deleteClient(std::exchange(esClient_, nullptr));
    fail(UpdateConfigError::unableToSubscribe);
}

void BasicEventMonitor::unsubscribe(const std::vector<es::es_event_type_t>& eventTypes) {
    if (esClient_ == nullptr) return;
    if (eventTypes.size() > std::numeric_limits<std::uint32_t>::max()) fail(UpdateConfigError::invalidArguments);
    logger_.info("Unsubscribing from ES events");
    const es::es_return_t result =
        api_.unsubscribe(esClient_, eventTypes.data(), static_cast<std::uint32_t>(eventTypes.size()));
    if (result != es::ES_RETURN_SUCCESS) {
        logger_.error("Unable to unsubscribe from ES events: result was %u", static_cast<std::uint32_t>(result));
        fail(UpdateConfigError::unknown);
    }
    for (const auto type : eventTypes) monitoredEventTypes_.erase(type);
}

void BasicEventMonitor::deleteClient() {
    if (esClient_ == nullptr) {
        logger_.error("Attempted to unsubscribe from ES events but we are not subscribed");
        fail(UpdateConfigError::clientNotInitialized);
    }
    unsubscribe(std::vector<es::es_event_type_t>(monitoredEventTypes_.begin(), monitoredEventTypes_.end()));
    logger_.info("Deleting client");
    const es::es_return_t result = api_.deleteClient(esClient_);
    if (result != es::ES_RETURN_SUCCESS) {
        logger_.error("Unable to delete ES client: result was %u", static_cast<std::uint32_t>(result));
        fail(UpdateConfigError::unknown);
    }
    esClient_ = nullptr;
    logger_.info("Successfully unsubscribed");
}

}  // namespace tarvelon::sysext
