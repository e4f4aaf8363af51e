#pragma once

// Receives every message an endpoint-security client delivers, retains it and queues it; one
// consumer thread hands the queued messages, in arrival order and one at a time, to the processor.
// The delivery thread never waits for processing: the queue takes bursts in memory.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/endpoint_security/es_api.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_processing.h"

namespace tarvelon::sysext {

class EventHandler {
public:
    EventHandler(platform::endpoint_security::EsApi& api, std::shared_ptr<EventProcessing> processor);
    // Finishes the stream and waits until the consumer has handed over what was queued.
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // On the service's delivery thread, for every message. Before the stream exists, and after it
    // finished, the message is dropped without a retain.
    void enqueue(const platform::endpoint_security::es_message_t* message);
    // Creates the stream and starts the consumer, which first runs the processor's `start()`.
    void startProcessing();
    // Ends the stream: the consumer hands over what is already queued, then ends.
    void finishStream();

    const std::shared_ptr<EventProcessing>& processor() const { return processor_; }

private:
    void consumeMessages();

    platform::endpoint_security::EsApi& api_;
    std::shared_ptr<EventProcessing> processor_;
    platform::oslog::Logger logger_{"event-handler"};

    std::mutex mutex_;
    std::condition_variable queueChanged_;
    bool streamExists_ = false;
    bool finished_ = false;
    bool consumerWaiting_ = false;
    std::deque<platform::endpoint_security::RetainedMessage> queue_;
    std::thread consumer_;
};

}  // namespace tarvelon::sysext
