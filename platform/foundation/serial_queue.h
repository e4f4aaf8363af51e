#pragma once

// A serial dispatch queue: work items run one at a time, in the order they were added, on a thread
// of the queue's own. The thread exists only while there is work: it starts with the first item
// after an idle spell and ends once the queue is empty. Items keep the queue's state alive, so an
// item may drop the last handle to the queue (or to whatever owns it) without waiting on itself.

#include <functional>
#include <memory>
#include <string>

namespace tarvelon::platform::foundation {

class SerialQueue {
public:
    enum class QualityOfService { background, utility, defaultQoS, userInitiated, userInteractive };

    explicit SerialQueue(std::string label, QualityOfService quality = QualityOfService::defaultQoS);

    const std::string& label() const;
    QualityOfService quality() const;

    // Runs `work` after every item added before it. Never blocks on running items.
    void async(std::function<void()> work) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarvelon::platform::foundation
