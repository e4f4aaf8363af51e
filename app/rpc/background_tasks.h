#pragma once

// Work that a gRPC handler starts and does not wait for (enabling the content filter once the
// extension is approved). Each task runs on a thread of its own that the owner keeps track of:
// tests wait for the tasks, and the owner's destruction asks them to stop and waits for them, so
// no task outlives what it uses.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarvelon::app {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    // Requests every task to stop and waits for all of them.
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Starts `task` on a new thread. The stop token is requested by `stopAll` and at destruction; a
    // task that waits or polls checks it.
    void start(std::function<void(std::stop_token)> task);

    // Waits until every task started so far, and every task those start, has ended.
    void waitForAll();
    // Requests every running task to stop, then waits for all of them.
    void stopAll();

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Joins the threads of tasks that have ended, so a long-running daemon keeps no dead threads.
    void collectFinishedLocked(std::vector<Task>& finished);

    std::mutex mutex_;
    std::vector<Task> tasks_;
};

}  // namespace tarvelon::app
