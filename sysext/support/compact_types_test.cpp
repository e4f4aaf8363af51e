#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sysext/support/compact_text.h"
#include "sysext/support/small_mutex.h"

namespace tarvelon::sysext {
namespace {

TEST(CompactText, ReadsLikeTheOptionalItReplaces) {
    const std::string embedded("a\0b", 3);
    const struct {
        std::optional<std::string> text;
    } cases[] = {{std::nullopt}, {std::string()}, {"TEAM123456"}, {embedded}, {std::string(70'000, 'x')}};
    for (const auto& [text] : cases) {
        const CompactText compact(text);
        EXPECT_EQ(compact.has_value(), text.has_value());
        EXPECT_EQ(compact.toOptional(), text);
        EXPECT_EQ(compact, text);
        EXPECT_EQ(compact.value_or("-"), text.value_or("-"));
        EXPECT_EQ(*compact, text ? std::string_view(*text) : std::string_view());
        // Copies and moves keep the text; a moved-from text is absent.
        CompactText copy;
        copy = compact;
        EXPECT_EQ(copy, compact);
        CompactText moved(std::move(copy));
        EXPECT_EQ(moved, compact);
        EXPECT_FALSE(copy.has_value());  // NOLINT: the moved-from state is part of the contract
    }
    // Present and empty differs from absent.
    EXPECT_FALSE(CompactText(std::nullopt) == CompactText(""));
    EXPECT_FALSE(CompactText(std::nullopt) == "");
    EXPECT_TRUE(CompactText("") == "");
}

TEST(SmallMutex, ExcludesAcrossThreads) {
    SmallMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80'000);
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace tarvelon::sysext
