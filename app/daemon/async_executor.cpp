#include "app/daemon/async_executor.h"

#include <exception>
#include <string>
#include <utility>

#include "platform/oslog/logger.h"

namespace tarvelon::app {

AsyncExecutor::AsyncExecutor() : worker_([this] { consume(); }) {}

AsyncExecutor::~AsyncExecutor() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    available_.notify_one();
    worker_.join();
}

AsyncExecutor& AsyncExecutor::shared() {
    // Never destroyed: its worker lives as long as the process.
    static AsyncExecutor* const executor = new AsyncExecutor();
    return *executor;
}

void AsyncExecutor::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    available_.notify_one();
}

void AsyncExecutor::consume() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [this] { return finished_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            if (job) job();
        } catch (const std::exception& error) {
            static const platform::oslog::Logger logger("com.tarvelon.app", "async-executor");
            logger.error("Job failed: %{public}s", std::string(error.what()));
        }
    }
}

}  // namespace tarvelon::app
