#include "agent/global/global.h"

#include <gtest/gtest.h>

namespace tarvelon::agent::global {
namespace {

using std::chrono::milliseconds;

TEST(DelayProcessing, PausesAsConfiguredAndShortWhileAccelerated) {
    struct Row {
        const char* name;
        bool accelerated;
        milliseconds pause;
        std::vector<vlib::context::Clock::duration> expected;
    };
    const std::vector<Row> rows = {
        {"configured pause", false, milliseconds(225), {milliseconds(225)}},
        {"accelerated: at most 5 ms", true, milliseconds(225), {milliseconds(5)}},
        {"accelerated keeps a shorter pause", true, milliseconds(2), {milliseconds(2)}},
        {"no pause", false, milliseconds(0), {}},
        {"negative pause", true, milliseconds(-3), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetAcceleratedProcessing(row.accelerated);
        SetProcessingPause(row.pause);
        vlib::context::FakeSleeper sleeper;
        DelayProcessing(sleeper);
        EXPECT_EQ(sleeper.pauses(), row.expected);
    }
}

TEST(AcceleratedProcessing, ExchangeAnswersThePreviousValue) {
    SetAcceleratedProcessing(false);
    EXPECT_FALSE(SetAcceleratedProcessing(true));
    EXPECT_TRUE(AcceleratedProcessing());
    EXPECT_TRUE(SetAcceleratedProcessing(false));
    EXPECT_FALSE(AcceleratedProcessing());
}

}  // namespace
}  // namespace tarvelon::agent::global
