#pragma once

// A work queue for tests of the enrichment components: posted jobs wait until the test runs them,
// so that the order of calls and jobs is the test's.

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "sysext/enrichment/serial_worker.h"

namespace tarvelon::testing {

class ManualWorkQueue final : public sysext::WorkQueue {
public:
    void post(sysext::Work work) override {
        std::lock_guard lock(mutex_);
        works_.push_back(std::move(work));
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return works_.size();
    }
    // Runs every queued job; `cancelled` runs them as a worker that is being stopped would.
    void runAll(bool cancelled = false) {
        std::vector<sysext::Work> works;
        {
            std::lock_guard lock(mutex_);
            works.swap(works_);
        }
        std::stop_source source;
        if (cancelled) source.request_stop();
        for (auto& work : works) work(source.get_token());
    }

private:
    std::mutex mutex_;  // guards works_
    std::vector<sysext::Work> works_;
};

}  // namespace tarvelon::testing
