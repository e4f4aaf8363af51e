#include "vlib/context/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "vlib/context/sleeper.h"

namespace tarvelon::vlib::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    auto background = Background();
    EXPECT_FALSE(background.Err());
    EXPECT_FALSE(background.Deadline());
    EXPECT_FALSE(background.WaitFor(1ms));
}

TEST(Context, CancelEndsTheChildAndItsChildrenButNotTheParent) {
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

    cancelChild();
    ASSERT_TRUE(child.Err());
    EXPECT_TRUE(child.Err()->is(gostd::Canceled()));
    EXPECT_EQ(child.Err()->text(), "context canceled");
    EXPECT_TRUE(grandchild.Err()->is(gostd::Canceled()));
    EXPECT_FALSE(parent.Err());
    cancelChild();  // a second call does nothing
    EXPECT_TRUE(child.Done());
}

TEST(Context, ParentCancellationReachesChildrenMadeBeforeAndAfter) {
    auto [parent, cancel] = WithCancel(Background());
    auto [before, cancelBefore] = WithCancel(parent);
    cancel();
    auto [after, cancelAfter] = WithTimeout(parent, 1h);
    EXPECT_TRUE(before.Err()->is(gostd::Canceled()));
    EXPECT_TRUE(after.Err()->is(gostd::Canceled()));
}

TEST(Context, DeadlinePassedGivesDeadlineExceeded) {
    auto [context, cancel] = WithDeadline(Background(), Clock::now() - 1s);
    ASSERT_TRUE(context.Err());
    EXPECT_TRUE(context.Err()->is(gostd::DeadlineExceeded()));
    EXPECT_TRUE(context.Err()->is(gostd::ErrorKind::timeout));
    EXPECT_EQ(context.Err()->text(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineIsNeverLaterThanTheParents) {
    auto [parent, cancelParent] = WithTimeout(Background(), 1min);
    auto [later, cancelLater] = WithTimeout(parent, 1h);
    auto [earlier, cancelEarlier] = WithTimeout(parent, 1s);
    EXPECT_EQ(later.Deadline(), parent.Deadline());
    EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
}

TEST(Context, CopiesShareTheCancellationAndOutliveTheOriginal) {
    Context copy;
    CancelFunc cancel;
    {
        auto made = WithCancel(Background());
        copy = made.first;
        cancel = made.second;
    }
    EXPECT_FALSE(copy.Err());
    cancel();
    EXPECT_TRUE(copy.Err()->is(gostd::Canceled()));
}

TEST(Context, WaitForWakesWhenAnotherThreadCancels) {
    auto [context, cancel] = WithCancel(Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    auto err = context.WaitFor(1h);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(gostd::Canceled()));
}

TEST(Context, WaitReturnsAtTheDeadline) {
    auto [context, cancel] = WithTimeout(Background(), 20ms);
    EXPECT_TRUE(context.Wait().is(gostd::DeadlineExceeded()));
    EXPECT_GE(Clock::now(), *context.Deadline());
}

TEST(Context, WaitForStopsAtTheDeadlineBeforeItsOwnTimeout) {
    auto [context, cancel] = WithTimeout(Background(), 20ms);
    auto err = context.WaitFor(1h);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(gostd::DeadlineExceeded()));
}

TEST(Context, FromStopTokenFollowsItsSource) {
    std::stop_source source;
    auto context = FromStopToken(source.get_token());
    EXPECT_FALSE(context.Err());
    source.request_stop();
    EXPECT_TRUE(context.Err()->is(gostd::Canceled()));
}

TEST(Sleeper, SystemSleeperPausesAndWakesOnCancel) {
    EXPECT_FALSE(systemSleeper().Sleep(Background(), 1ms));

    auto [context, cancel] = WithCancel(Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    auto err = systemSleeper().Sleep(context, 1h);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(gostd::Canceled()));
}

TEST(Sleeper, FakeSleeperRecordsPausesAndReportsCancellationFromItsHook) {
    FakeSleeper sleeper;
    auto [context, cancel] = WithCancel(Background());
    EXPECT_FALSE(sleeper.Sleep(context, 5s));
    sleeper.setOnSleep([cancel = cancel](Clock::duration) { cancel(); });
    auto err = sleeper.Sleep(context, 2s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(gostd::Canceled()));
    EXPECT_EQ(sleeper.pauses(), (std::vector<Clock::duration>{5s, 2s}));
}

}  // namespace
}  // namespace tarvelon::vlib::context
