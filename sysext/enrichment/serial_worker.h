#pragma once

// Where the enrichment components run their jobs: one at a time, in the order they were posted,
// away from the callers' threads. A job is told through its stop token whether it was cancelled;
// a cancelled job still runs, so that whoever waits for its outcome is woken.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarvelon::sysext {

using Work = std::function<void(std::stop_token)>;

class WorkQueue {
public:
    virtual ~WorkQueue() = default;
    virtual void post(Work work) = 0;
};

// One thread of its own. Destroying the worker cancels what has not finished: the job running
// sees its stop token set, and jobs still queued run at once with the token set.
class SerialWorker final : public WorkQueue {
public:
    SerialWorker();
    ~SerialWorker() override;
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(Work work) override;

private:
    void run(std::stop_token stop);

    std::mutex mutex_;  // guards queue_
    std::condition_variable_any wake_;
    std::deque<Work> queue_;
    std::jthread thread_;  // last: started after the queue exists, joined before it goes
};

}  // namespace tarvelon::sysext
