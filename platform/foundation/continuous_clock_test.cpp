#include "platform/foundation/continuous_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tarvelon::platform::foundation {
namespace {

using namespace std::chrono_literals;

TEST(ContinuousClockTest, SystemWaitEndsEarlyWhenStopped) {
    auto& clock = systemContinuousClock();
    std::stop_source stop;
    const auto before = clock.now();
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_THROW(clock.sleep(ContinuousClock::seconds(3600), stop.get_token()), CancellationError);
    EXPECT_LT(clock.now() - before, std::chrono::nanoseconds(60s));

    const auto start = clock.now();
    clock.sleep(20ms, {});
    EXPECT_GE(clock.now() - start, std::chrono::nanoseconds(20ms));
}

TEST(ContinuousClockTest, SecondsSaturate) {
    EXPECT_EQ(ContinuousClock::seconds(5), std::chrono::nanoseconds(5s));
    EXPECT_EQ(ContinuousClock::seconds(INT64_MAX), ContinuousClock::Duration::max());
    EXPECT_EQ(ContinuousClock::seconds(INT64_MIN), ContinuousClock::Duration::min());
}

TEST(ContinuousClockTest, ManualClockRecordsWaitsAndAdvances) {
    ManualContinuousClock clock;
    clock.sleep(5s, {});
    clock.sleep(10s, {});
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{5, 10}));
    EXPECT_EQ(clock.now(), std::chrono::nanoseconds(15s));

    // A hook that cancels the waiting task ends the wait with the cancellation error.
    std::stop_source stop;
    clock.setHook([&](ContinuousClock::Duration) { stop.request_stop(); });
    EXPECT_THROW(clock.sleep(20s, stop.get_token()), CancellationError);
    EXPECT_EQ(clock.now(), std::chrono::nanoseconds(15s));
    EXPECT_TRUE(clock.waitForSleeps(3, 1s));
}

}  // namespace
}  // namespace tarvelon::platform::foundation
