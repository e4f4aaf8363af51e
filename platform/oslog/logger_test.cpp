#include "platform/oslog/logger.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/temp_root.h"

namespace tarvelon::platform::oslog {
namespace {

struct Described {
    std::string description() const { return "described"; }
};

TEST(Logger, FormatsTheUnifiedLogPlaceholders) {
    EXPECT_EQ(formatMessage("Read %ld saved payloads from %{public}s", {makeArgument(3L), makeArgument("x")}),
              "Read 3 saved payloads from x");
    EXPECT_EQ(formatMessage("%{public}@ / %@ / %{private}s / %s", {makeArgument(Described{}), makeArgument(Described{}),
                                                                   makeArgument("p"), makeArgument("t")}),
              "described / <private> / <private> / t");
    EXPECT_EQ(
        formatMessage("%{bool}d %d %u %lu %.2f %% %x", {makeArgument(true), makeArgument(-4), makeArgument(7u),
                                                        makeArgument(8ul), makeArgument(1.005), makeArgument(255)}),
        "true -4 7 8 1.00 % ff");
    EXPECT_EQ(formatMessage("error: %{public}@", {makeArgument(std::runtime_error("boom"))}), "error: boom");
    EXPECT_EQ(formatMessage("%d %d", {makeArgument(1)}), "1 <missing>");
}

TEST(Logger, CapturesEntriesWithLevelAndCategory) {
    testing::LogCapture capture;
    Logger logger("com.tarvelon.test", "event-manager");
    logger.debug("d %d", 1);
    logger.log("default");
    logger.error("bad %{public}s", "thing");
    const auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].level, Level::debug);
    EXPECT_EQ(entries[1].level, Level::notice);
    EXPECT_EQ(entries[2].message, "bad thing");
    EXPECT_EQ(entries[2].category, "event-manager");
    EXPECT_EQ(entries[2].subsystem, "com.tarvelon.test");
}

TEST(Logger, DisabledLevelsDoNotFormat) {
    testing::LogCapture capture;
    setMinimumLevel(Level::error);
    struct Counting {
        int* calls;
        std::string description() const {
            ++*calls;
            return "x";
        }
    };
    int calls = 0;
    Logger("c").info("%{public}@", Counting{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace tarvelon::platform::oslog
