// The serial job executor: order and exclusion under many waiting jobs.

#include "app/daemon/async_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tarvelon::app {
namespace {

TEST(AsyncExecutor, RunsJobsInOrderEachAfterThePreviousReturned) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> releaseFirst;
    std::shared_future<void> released = releaseFirst.get_future().share();
    std::promise<void> lastDone;
    constexpr int kJobs = 200;
    {
        AsyncExecutor executor;
        for (int i = 0; i < kJobs; ++i) {
            // Submitting never waits, even while the first job holds the worker.
            executor.submit([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (i == 0) released.wait();
                order.push_back(i);
                running.fetch_sub(1);
                if (i == kJobs - 1) lastDone.set_value();
            });
        }
        releaseFirst.set_value();
        lastDone.get_future().wait();
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
}

TEST(AsyncExecutor, AThrowingJobDoesNotStopTheQueue) {
    std::promise<int> after;
    AsyncExecutor executor;
    executor.submit([] { throw std::runtime_error("job failed"); });
    executor.submit([&] { after.set_value(7); });
    EXPECT_EQ(after.get_future().get(), 7);
}

}  // namespace
}  // namespace tarvelon::app
