#include "platform/foundation/serial_queue.h"

#include <deque>
#include <mutex>
#include <thread>

namespace tarvelon::platform::foundation {

struct SerialQueue::State : std::enable_shared_from_this<State> {
    std::string label;
    QualityOfService quality;
    std::mutex mutex;  // guards items and running
    std::deque<std::function<void()>> items;
    bool running = false;

    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex);
                if (items.empty()) {
                    running = false;
                    return;
                }
                work = std::move(items.front());
                items.pop_front();
            }
            // An item that throws must not take the queue's later items with it.
            try {
                work();
            } catch (...) {
            }
        }
    }
};

SerialQueue::SerialQueue(std::string label, QualityOfService quality) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->quality = quality;
}

const std::string& SerialQueue::label() const { return state_->label; }

SerialQueue::QualityOfService SerialQueue::quality() const { return state_->quality; }

void SerialQueue::async(std::function<void()> work) const {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(work));
    if (state_->running) return;
    state_->running = true;
    // Detached: the thread holds the state, and an item may release the queue's last handle.
    try {
        std::thread([state = state_->shared_from_this()] { state->drain(); }).detach();
    } catch (...) {
        state_->items.pop_back();
        state_->running = false;
        throw;
    }
}

}  // namespace tarvelon::platform::foundation
