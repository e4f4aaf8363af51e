#include "sysext/service/event_cache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

using namespace std::chrono_literals;
using Nanoseconds = EventCache::Nanoseconds;

// A clock the test moves; the cache starts at `start`.
class EventCacheTest : public ::testing::Test {
protected:
    static constexpr Nanoseconds start = std::chrono::seconds(1'800'000'000);

    EventCache makeCache() {
        return EventCache([this] { return now; });
    }
    void at(Nanoseconds offset) { now = start + offset; }

    // How many of `count` occurrences at the current instant are recorded.
    static int recorded(EventCache& cache, int count, int maxRepetitions = 150, double ttl = 60) {
        int yes = 0;
        for (int i = 0; i < count; ++i) yes += cache.shouldRecord("proc", maxRepetitions, ttl) ? 1 : 0;
        return yes;
    }

    Nanoseconds now = start;
};

TEST_F(EventCacheTest, BurstThenOneStepAtATime) {
    auto cache = makeCache();
    EXPECT_EQ(recorded(cache, 5, 4, 2), 4);  // step 0.5 s
    at(500ms);
    EXPECT_EQ(recorded(cache, 3, 4, 2), 1);

    at(0ns);
    auto production = makeCache();
    EXPECT_EQ(recorded(production, 151), 150);
    // Every 0.4 s one more, exactly on the step: the sums of whole nanoseconds never drift.
    for (int k = 1; k <= 1000; ++k) {
        at(k * 400ms);
        ASSERT_EQ(recorded(production, 2), 1) << "step " << k;
    }
    // Another name has its own window.
    EXPECT_TRUE(production.shouldRecord("other", 150, 60));
}

TEST_F(EventCacheTest, ZeroWindowLetsANameThroughOnceAndPruningKeepsIt) {
    auto cache = makeCache();
    EXPECT_EQ(recorded(cache, 3, 150, 0), 1);
    EXPECT_TRUE(cache.entry("proc")->isNever());
    at(121s);
    EXPECT_FALSE(cache.shouldRecord("proc", 150, 0));
    EXPECT_TRUE(cache.entry("proc")->isNever());
}

TEST_F(EventCacheTest, ZeroAndNegativeRepetitionsStoreNothingButStillPrune) {
    testing::LogCapture capture;
    auto cache = makeCache();
    EXPECT_FALSE(cache.shouldRecord("proc", 0, 60));
    EXPECT_TRUE(cache.shouldRecord("proc", -1, 60));
    EXPECT_EQ(cache.count(), 0u);
    at(121s);
    EXPECT_FALSE(cache.shouldRecord("proc", 0, 60));
    at(242s);
    EXPECT_TRUE(cache.shouldRecord("proc", -3, 60));
    EXPECT_EQ(capture.messages("event-cache"),
              (std::vector<std::string>{"Pruning the Event Cache", "Pruning the Event Cache"}));
}

TEST_F(EventCacheTest, StaleExpiryLetsABurstThroughUntilPruned) {
    auto cache = makeCache();
    EXPECT_TRUE(cache.shouldRecord("proc", 150, 60));  // expiry start + 0.4 s
    // 100 s later, not yet pruned: the expiry advances from its stale value, one step per
    // occurrence, until it lies 59.6 s ahead: 399 occurrences instead of 150.
    at(100s);
    EXPECT_EQ(recorded(cache, 500), 399);

    at(0ns);
    auto stale = makeCache();
    EXPECT_TRUE(stale.shouldRecord("proc", 150, 60));
    at(121s);
    // Recorded against the stale expiry, then the pruning after it drops the entry ...
    EXPECT_TRUE(stale.shouldRecord("proc", 150, 60));
    EXPECT_EQ(stale.entry("proc"), std::nullopt);
    // ... and the next occurrence starts afresh at now + one step.
    EXPECT_TRUE(stale.shouldRecord("proc", 150, 60));
    EXPECT_EQ(stale.entry("proc")->at, start + 121s + 400ms);
}

TEST_F(EventCacheTest, PrunesOnlyAfterMoreThanTheInterval) {
    testing::LogCapture capture;
    auto cache = makeCache();
    cache.shouldRecord("early", 150, 60);
    at(119s);
    cache.shouldRecord("proc", 150, 60);
    EXPECT_TRUE(capture.messages("event-cache").empty());
    EXPECT_EQ(cache.count(), 2u);
    at(120s);
    cache.shouldRecord("proc", 150, 60);
    EXPECT_TRUE(capture.messages("event-cache").empty());  // exactly the interval is not more
    at(121s);
    cache.shouldRecord("proc", 150, 60);
    at(122s);
    cache.shouldRecord("proc", 150, 60);
    EXPECT_EQ(capture.messages("event-cache"), (std::vector<std::string>{"Pruning the Event Cache"}));
    EXPECT_EQ(cache.entry("early"), std::nullopt);  // expired long ago
    EXPECT_NE(cache.entry("proc"), std::nullopt);   // still ahead of now
}

}  // namespace
}  // namespace tarvelon::sysext
