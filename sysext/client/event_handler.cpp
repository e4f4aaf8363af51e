#include "sysext/client/event_handler.h"

#include <exception>

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;

EventHandler::EventHandler(es::EsApi& api, std::shared_ptr<EventProcessing> processor)
    : api_(api), processor_(std::move(processor)) {}

EventHandler::~EventHandler() {
    finishStream();
    if (consumer_.joinable()) consumer_.join();
}

void EventHandler::enqueue(const es::es_message_t* message) {
    std::unique_lock lock(mutex_);
    if (!streamExists_) {
        lock.unlock();
        logger_.error("Received ES message but event stream is not set up yet, dropping message");
        return;
    }
    if (finished_) {
        // Nothing would take it off the queue: a retain now could never be released.
        lock.unlock();
        logger_.debug("Received ES message after the event stream finished, dropping message");
        return;
    }
    queue_.push_back(es::RetainedMessage::retain(api_, message));
    const bool wake = consumerWaiting_;
    lock.unlock();
    logger_.debug("queueing msg: gseqno %{public}llu", message->global_seq_num);
    // A busy consumer takes the message with its next batch without being woken.
    if (wake) queueChanged_.notify_one();
}

void EventHandler::startProcessing() {
    std::thread finishedConsumer;
    {
        std::lock_guard lock(mutex_);
        if (streamExists_ && !finished_) return;
        finishedConsumer = std::move(consumer_);
        streamExists_ = true;
        finished_ = false;
    }
    // A stream finished before this one is drained by its own consumer first.
    if (finishedConsumer.joinable()) finishedConsumer.join();
    std::lock_guard lock(mutex_);
    consumer_ = std::thread([this] { consumeMessages(); });
}

void EventHandler::finishStream() {
    {
        std::lock_guard lock(mutex_);
        if (!streamExists_ || finished_) return;
        finished_ = true;
    }
    queueChanged_.notify_all();
}

void EventHandler::consumeMessages() {
    try {
        processor_->start();
    } catch (const std::exception& error) {
        logger_.error("Event processor failed to start: %{public}s", error.what());
    }
    std::deque<es::RetainedMessage> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        consumerWaiting_ = true;
        queueChanged_.wait(lock, [&] { return !queue_.empty() || finished_; });
        consumerWaiting_ = false;
        if (queue_.empty()) return;  // finished and drained
        // Everything queued so far, in arrival order: the delivery thread meets the lock once per
        // burst instead of once per message.
        batch.swap(queue_);
        lock.unlock();
        for (auto& message : batch) {
            const std::uint64_t sequence = message->global_seq_num;
            logger_.debug("processing msg: gseqno %{public}llu", sequence);
            try {
                processor_->process(std::move(message));
            } catch (const std::exception& error) {
                // The handle was the processor's: unwinding released it, or the processor kept it.
                logger_.error("Event processor failed on msg: gseqno %{public}llu: %{public}s", sequence, error.what());
            } catch (...) {
                logger_.error("Event processor failed on msg: gseqno %{public}llu", sequence);
            }
        }
        batch.clear();
        try {
            processor_->runHandled();
        } catch (const std::exception& error) {
            logger_.error("Event processor failed after a run of messages: %{public}s", error.what());
        } catch (...) {
            logger_.error("Event processor failed after a run of messages");
        }
        lock.lock();
    }
}

}  // namespace tarvelon::sysext
