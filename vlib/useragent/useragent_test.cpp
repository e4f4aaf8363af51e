#include "vlib/useragent/useragent.h"

#include <gtest/gtest.h>

namespace tarvelon::vlib::useragent {
namespace {

TEST(UserAgent, UnsetUntilInitializedThenTheExecutablesTexts) {
    EXPECT_EQ(Get(), "unset/unset (darwin; amd64)");
    Initialize("Tarvelon-Agent", "0.14.182", "darwin");
    EXPECT_EQ(Get(), "Tarvelon-Agent/0.14.182 (darwin; amd64)");
    Initialize("Tarvelon-Agent", "0.14.182", "macOS 14.5 (23F79)");
    EXPECT_EQ(Get(), "Tarvelon-Agent/0.14.182 (macOS 14.5 (23F79); amd64)");
}

}  // namespace
}  // namespace tarvelon::vlib::useragent
