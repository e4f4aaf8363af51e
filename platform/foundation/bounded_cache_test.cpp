#include "platform/foundation/bounded_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvelon::platform::foundation {
namespace {

TEST(BoundedCache, DropsTheLeastRecentlyUsedEntryWhenFull) {
    BoundedCache<std::string, int> cache(2);
    cache.set("a", 1);
    cache.set("b", 2);
    EXPECT_EQ(cache.get("a"), 1);  // "a" is now the most recent
    cache.set("c", 3);
    EXPECT_EQ(cache.get("b"), std::nullopt);
    EXPECT_EQ(cache.get("a"), 1);
    EXPECT_EQ(cache.get("c"), 3);
    cache.set("a", 4);  // replacing keeps the count
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.get("a"), 4);
    cache.remove("a");
    EXPECT_EQ(cache.get("a"), std::nullopt);
    cache.purge();
    EXPECT_EQ(cache.count(), 0u);
}

}  // namespace
}  // namespace tarvelon::platform::foundation
