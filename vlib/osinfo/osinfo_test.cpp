#include "vlib/osinfo/osinfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <mutex>

namespace tarvelon::vlib::osinfo {
namespace {

using namespace std::chrono_literals;
namespace sysctl = platform::sysctl;

// Answers "kern.boottime" from a script, one entry per read; counts the reads.
class ScriptedKernelValues final : public sysctl::KernelValues {
public:
    explicit ScriptedKernelValues(std::deque<tl::expected<std::string, int>> script) : script_(std::move(script)) {}
    tl::expected<std::string, int> valueByName(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(name, "kern.boottime");
        ++reads_;
        if (script_.empty()) return tl::unexpected(EIO);
        auto next = script_.front();
        script_.pop_front();
        return next;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::deque<tl::expected<std::string, int>> script_;
    mutable int reads_ = 0;
};

const std::string kBoot = sysctl::encodeTimeValue(1734000000, 999999);

TEST(BootTime, RetriesWithGrowingWaitsAndCachesTheSuccess) {
    ScriptedKernelValues values({tl::unexpected(ENOENT), std::string("short"), kBoot});
    context::FakeSleeper sleeper;
    KernelBootTime bootTime(values, sleeper);

    auto first = bootTime.BootTime();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->unixSeconds, 1734000000);
    EXPECT_EQ(first->nanoseconds, 0);
    EXPECT_EQ(sleeper.pauses(), (std::vector<context::Clock::duration>{1000ms, 1500ms}));

    auto again = bootTime.BootTime();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unixSeconds, 1734000000);
    EXPECT_EQ(values.reads(), 3);
}

TEST(BootTime, GivesUpAfterFiveTriesWithoutCachingTheFailure) {
    ScriptedKernelValues values(
        {std::string(), std::string(), std::string(), std::string(), sysctl::encodeTimeValue(0, 0), kBoot});
    context::FakeSleeper sleeper;
    KernelBootTime bootTime(values, sleeper);

    auto failed = bootTime.BootTime();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "invalid boot time");
    EXPECT_EQ(sleeper.pauses(), (std::vector<context::Clock::duration>{1000ms, 1500ms, 2250ms, 3375ms}));

    auto next = bootTime.BootTime();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->unixSeconds, 1734000000);
    EXPECT_EQ(values.reads(), 6);
}

TEST(BootTime, FailedReadReturnsItsSystemError) {
    ScriptedKernelValues values({tl::unexpected(ENOENT), tl::unexpected(ENOENT), tl::unexpected(ENOENT),
                                 tl::unexpected(ENOENT), tl::unexpected(EPERM)});
    context::FakeSleeper sleeper;
    auto result = KernelBootTime(values, sleeper).BootTime();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "operation not permitted");
}

TEST(BootTime, ThisMachinesBootTimeIsInThePast) {
    auto result = BootTime();
    ASSERT_TRUE(result) << result.error();
    EXPECT_GT(result->unixSeconds, 1'000'000'000);
    EXPECT_LE(result->unixSeconds, gostd::Time::now().unixSeconds);
}

}  // namespace
}  // namespace tarvelon::vlib::osinfo
