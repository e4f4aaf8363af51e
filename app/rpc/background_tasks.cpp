#include "app/rpc/background_tasks.h"

#include <atomic>

namespace tarvelon::app {

BackgroundTasks::~BackgroundTasks() { stopAll(); }

void BackgroundTasks::start(std::function<void(std::stop_token)> task) {
    std::vector<Task> finished;
    {
        std::lock_guard lock(mutex_);
        collectFinishedLocked(finished);
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                                  task(stop);
                                  done->store(true);
                              }),
                              done});
    }
    // `finished` joins its ended threads here, outside the lock.
}

void BackgroundTasks::collectFinishedLocked(std::vector<Task>& finished) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->finished->load()) {
            finished.push_back(std::move(*it));
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void BackgroundTasks::waitForAll() {
    for (;;) {
        std::vector<Task> running;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            running.swap(tasks_);
        }
        for (auto& task : running) task.thread.join();
    }
}

void BackgroundTasks::stopAll() {
    {
        std::lock_guard lock(mutex_);
        for (auto& task : tasks_) task.thread.request_stop();
    }
    waitForAll();
}

}  // namespace tarvelon::app
