#pragma once

// One endpoint-security client with its subscriptions and its `EventHandler`. Creating a monitor
// creates the client, starts the handler's consumer, runs the optional client set-up step and
// subscribes; every failure is thrown as an `UpdateConfigFailure` carrying its `UpdateConfigError`.
//
// The calls run on their caller's thread and take no lock: the owner serialises them. A monitor
// whose client was deleted is not used again; its owner finishes the handler's stream and drops
// it. Dropping a monitor that still has a client deletes the client first, so no message is
// delivered into a handler nobody drains.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/xpc/daemon_to_extension.h"
#include "platform/endpoint_security/es_api.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_handler.h"
#include "sysext/client/event_processing.h"

namespace tarvelon::sysext {

class BasicEventMonitor {
public:
    using ClientSetup = std::function<void(platform::endpoint_security::es_client_t*, EventProcessing&)>;

    BasicEventMonitor(platform::endpoint_security::EsApi& api, std::shared_ptr<EventProcessing> processor,
                      const std::vector<platform::endpoint_security::es_event_type_t>& eventTypes,
                      ClientSetup clientSetup = {});
    ~BasicEventMonitor();
    BasicEventMonitor(const BasicEventMonitor&) = delete;
    BasicEventMonitor& operator=(const BasicEventMonitor&) = delete;

    void createClient();
    void subscribe(const std::vector<platform::endpoint_security::es_event_type_t>& eventTypes);
    void unsubscribe(const std::vector<platform::endpoint_security::es_event_type_t>& eventTypes);
    void deleteClient();

    platform::endpoint_security::es_client_t* esClient() const { return esClient_; }
    EventHandler& eventHandler() const { return *eventHandler_; }
    const std::unordered_set<platform::endpoint_security::es_event_type_t>& monitoredEventTypes() const {
        return monitoredEventTypes_;
    }

private:
    platform::endpoint_security::EsApi& api_;
    platform::endpoint_security::es_client_t* esClient_ = nullptr;
    // Shared with the client's handler block, which keeps it alive while the client can deliver.
    std::shared_ptr<EventHandler> eventHandler_;
    std::unordered_set<platform::endpoint_security::es_event_type_t> monitoredEventTypes_;
    platform::oslog::Logger logger_{"event-monitor"};
};

// The monitor of one processor type, giving the set-up step and the owner that type.
template <class Processor>
class EventMonitor : public BasicEventMonitor {
public:
    using ClientSetup = std::function<void(platform::endpoint_security::es_client_t*, Processor&)>;

    EventMonitor(platform::endpoint_security::EsApi& api, std::shared_ptr<Processor> processor,
                 const std::vector<platform::endpoint_security::es_event_type_t>& eventTypes,
                 ClientSetup clientSetup = {})
        : BasicEventMonitor(api, processor, eventTypes, typed(std::move(clientSetup))),
          processor_(std::move(processor)) {}

    Processor& processor() const { return *processor_; }

private:
    static BasicEventMonitor::ClientSetup typed(ClientSetup setup) {
        if (!setup) return {};
        return
            [setup = std::move(setup)](platform::endpoint_security::es_client_t* client, EventProcessing& processor) {
                setup(client, static_cast<Processor&>(processor));
            };
    }

    std::shared_ptr<Processor> processor_;
};

}  // namespace tarvelon::sysext
