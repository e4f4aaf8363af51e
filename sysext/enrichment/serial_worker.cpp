#include "sysext/enrichment/serial_worker.h"

#include <utility>

namespace tarvelon::sysext {

SerialWorker::SerialWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}

SerialWorker::~SerialWorker() {
    thread_.request_stop();
    thread_.join();
}

void SerialWorker::post(Work work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialWorker::run(std::stop_token stop) {
    for (;;) {
        Work work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return !queue_.empty(); });
            if (queue_.empty()) return;  // stopped with nothing left to settle
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work(stop);
    }
}

}  // namespace tarvelon::sysext
