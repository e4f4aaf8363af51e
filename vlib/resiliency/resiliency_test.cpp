#include "vlib/resiliency/resiliency.h"

#include <gtest/gtest.h>

namespace tarvelon::vlib::resiliency {
namespace {

using namespace std::chrono_literals;

// Fails with "attempt <n>" until attempt `succeedAt` (0: never).
struct Operation {
    int succeedAt = 0;
    int runs = 0;
    gostd::Result<void> operator()() {
        ++runs;
        if (runs == succeedAt) return {};
        return gostd::Unexpected(gostd::Error("attempt " + std::to_string(runs)));
    }
};

TEST(ConstantBackoff, AllFailuresRunEveryAttemptAndReturnTheLast) {
    context::FakeSleeper sleeper;
    Operation operation;
    auto result = ConstantBackoffWithContext(context::Background(), 3, 5s, std::ref(operation), sleeper);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "attempt 3");
    EXPECT_EQ(operation.runs, 3);
    EXPECT_EQ(sleeper.pauses(), (std::vector<context::Clock::duration>{5s, 5s}));
}

TEST(ConstantBackoff, SuccessEndsTheAttempts) {
    context::FakeSleeper sleeper;
    Operation operation{2};
    EXPECT_TRUE(ConstantBackoffWithContext(context::Background(), 3, 5s, std::ref(operation), sleeper));
    EXPECT_EQ(operation.runs, 2);
    EXPECT_EQ(sleeper.pauses().size(), 1u);

    Operation none;
    EXPECT_TRUE(ConstantBackoffWithContext(context::Background(), 0, 5s, std::ref(none), sleeper));
    EXPECT_EQ(none.runs, 0);
}

TEST(ConstantBackoff, CancellationDuringAPauseReturnsTheContextsError) {
    context::FakeSleeper sleeper;
    auto [context, cancel] = context::WithCancel(context::Background());
    sleeper.setOnSleep([cancel = cancel](context::Clock::duration) { cancel(); });
    Operation operation;
    auto result = ConstantBackoffWithContext(context, 3, 5s, std::ref(operation), sleeper);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(gostd::Canceled()));
    EXPECT_EQ(operation.runs, 1);
}

TEST(ConstantBackoff, RealPauseEndsWithTheDeadline) {
    auto [context, cancel] = context::WithTimeout(context::Background(), 10ms);
    Operation operation;
    auto result = ConstantBackoffWithContext(context, 3, 1h, std::ref(operation));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "context deadline exceeded");
    EXPECT_EQ(operation.runs, 1);
}

}  // namespace
}  // namespace tarvelon::vlib::resiliency
