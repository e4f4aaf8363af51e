#pragma once

// The task registry of one running agent: the ids of tasks started in the background (only ever
// added), the follow-on tasks that result uploads delivered and that wait for the next pass, and
// the background task threads themselves. The two sets have a lock each, never held together nor
// across a task or an upload.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/tasks/task.h"

namespace tarvelon::agent {

class TaskManager {
public:
    TaskManager() = default;
    // Waits for every background task.
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Records the id as started in the background. True only when it was already recorded and the
    // portal lists it as "running": a task this agent already reported as running.
    bool AddPending(const TaskT& task);
    void AddQueue(std::vector<std::shared_ptr<TaskI>> tasks);
    // The whole queue; it is left empty.
    std::vector<std::shared_ptr<TaskI>> RemoveQueue();

    // Runs `work` on a thread of its own, tracked until it ends.
    void startBackground(std::function<void()> work);
    // Blocks until no background task runs.
    void waitBackground();
    std::size_t runningBackground() const;

    // The handlers new tasks are made with (the standard ones; tests substitute theirs).
    void setFactories(TaskFactories factories);
    const TaskFactories& factories() const;

private:
    std::mutex pendingM;  // guards pending
    std::set<TaskID> pending;
    std::mutex queueM;  // guards queue
    std::vector<std::shared_ptr<TaskI>> queue;

    mutable std::mutex backgroundM;  // guards running_ and finished_
    std::condition_variable backgroundDone_;
    std::size_t running_ = 0;
    std::vector<std::thread> finished_;  // ended threads still to be joined

    // Set before any task runs (tests only), read afterwards.
    std::shared_ptr<const TaskFactories> factories_;
};

}  // namespace tarvelon::agent
