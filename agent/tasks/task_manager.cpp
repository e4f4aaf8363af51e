#include "agent/tasks/task_manager.h"

#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace log = vlib::log;

TaskManager::~TaskManager() { waitBackground(); }

bool TaskManager::AddPending(const TaskT& task) {
    log::Debugf("adding %s to pending tasks", task.String());
    std::lock_guard lock(pendingM);
    const bool known = !pending.insert(task.ID).second;
    return known && task.Status == "running";
}

void TaskManager::AddQueue(std::vector<std::shared_ptr<TaskI>> tasks) {
    log::Debugf("adding %d follow-on tasks to queue", tasks.size());
    std::lock_guard lock(queueM);
    for (auto& task : tasks) queue.push_back(std::move(task));
}

std::vector<std::shared_ptr<TaskI>> TaskManager::RemoveQueue() {
    std::vector<std::shared_ptr<TaskI>> taken;
    {
        std::lock_guard lock(queueM);
        taken.swap(queue);
    }
    log::Debugf("removing %d follow-on tasks from queue", taken.size());
    return taken;
}

void TaskManager::startBackground(std::function<void()> work) {
    {
        std::lock_guard lock(backgroundM);
        ++running_;
    }
    // The thread hands itself to `finished_` when done; it is joined by the next start or wait.
    std::thread thread([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        std::lock_guard lock(backgroundM);
        --running_;
        backgroundDone_.notify_all();
    });
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(backgroundM);
        finished_.push_back(std::move(thread));
        if (running_ == 0) ended.swap(finished_);
    }
    for (auto& t : ended) t.join();
}

void TaskManager::waitBackground() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(backgroundM);
        backgroundDone_.wait(lock, [this] { return running_ == 0; });
        ended.swap(finished_);
    }
    for (auto& t : ended) t.join();
}

std::size_t TaskManager::runningBackground() const {
    std::lock_guard lock(backgroundM);
    return running_;
}

void TaskManager::setFactories(TaskFactories factories) {
    factories_ = std::make_shared<const TaskFactories>(std::move(factories));
}

const TaskFactories& TaskManager::factories() const { return factories_ ? *factories_ : standardTaskFactories(); }

}  // namespace tarvelon::agent
