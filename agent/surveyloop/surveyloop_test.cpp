#include "agent/surveyloop/surveyloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvelon::agent::surveyloop {
namespace {

using namespace std::chrono_literals;

// Waits (without a fixed pause) until the condition holds; fails after a generous limit.
template <class Condition>
void eventually(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::yield();
    }
}

TEST(TriggerChannel, EachValueGivesItsAnswer) {
    struct Row {
        SurveyTrigger value;
        WaitResult expected;
    };
    const std::vector<Row> rows = {{0, {true, false}}, {2, {false, true}}, {1, {false, false}}, {7, {false, false}}};
    TriggerChannel channel;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        std::thread sender([&] { channel.TriggerSurvey(row.value); });
        EXPECT_EQ(channel.Wait(std::chrono::steady_clock::now() + 60s), row.expected);
        sender.join();
    }
}

TEST(TriggerChannel, TheDeadlineAnswersNeither) {
    FakeWaitClock clock;
    TriggerChannel channel(clock);
    WaitResult result{true, true};
    std::thread loop([&] { result = channel.Wait(clock.now() + 600s); });
    eventually([&] { return clock.waiters() == 1; });
    clock.advance(599s);
    eventually([&] { return clock.waiters() == 1; });
    clock.advance(1s);
    loop.join();
    EXPECT_EQ(result, (WaitResult{false, false}));
    // A deadline already passed answers at once.
    EXPECT_EQ(channel.Wait(clock.now()), (WaitResult{false, false}));
}

TEST(TriggerChannel, ASenderIsHeldUntilTheLoopTakesTheValue) {
    TriggerChannel channel;
    std::atomic<int> returned{0};
    std::thread first([&] {
        channel.TriggerSurvey(2);
        ++returned;
    });
    std::thread second([&] {
        channel.TriggerSurvey(0);
        ++returned;
    });
    eventually([&] { return channel.pendingSenders() == 2; });
    EXPECT_EQ(returned.load(), 0);

    const WaitResult a = channel.Wait(std::chrono::steady_clock::now() + 60s);
    eventually([&] { return returned.load() == 1; });
    EXPECT_EQ(channel.pendingSenders(), 1u);
    const WaitResult b = channel.Wait(std::chrono::steady_clock::now() + 60s);
    first.join();
    second.join();
    EXPECT_EQ(returned.load(), 2);
    // One tasks-only and one forced answer, in either order.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.tasksOnly || b.tasksOnly);
    EXPECT_TRUE(a.forced || b.forced);
}

}  // namespace
}  // namespace tarvelon::agent::surveyloop
