#pragma once

// Runs jobs strictly one after another, in the order they were handed over, each to its end before
// the next starts. The daemon makes its one shared instance at start; it then waits idle.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvelon::app {

class AsyncExecutor {
public:
    using Job = std::function<void()>;

    // Starts the one worker thread.
    AsyncExecutor();
    // Finishes the queue: the job running, and every job waiting, runs first.
    ~AsyncExecutor();
    AsyncExecutor(const AsyncExecutor&) = delete;
    AsyncExecutor& operator=(const AsyncExecutor&) = delete;

    // Made on first use and never released.
    static AsyncExecutor& shared();

    // Queues the job without bound and returns at once. A job that throws is logged and the next
    // one runs.
    void submit(Job job);

private:
    void consume();

    std::mutex mutex_;  // guards jobs_ and finished_
    std::condition_variable available_;
    std::deque<Job> jobs_;
    bool finished_ = false;
    std::thread worker_;
};

}  // namespace tarvelon::app
