#include "vlib/version/version.h"

#include <gtest/gtest.h>

namespace tarvelon::vlib::version {
namespace {

TEST(VersionCompare, ComponentsCompareAsNumbers) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"0.14.182", "0.14.99", 1},
        {"0.14.99", "0.14.182", -1},
        {"1.0", "1.0.0", 0},
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"1.x", "1.0", 0},
        {"1..3", "1.0.3", 0},
        {"", "0", 0},
        {"", "0.0.1", -1},
        {"2", "10", -1},
        {"1.+2", "1.2", 0},
        {"1.-1", "1.0", -1},
        {"1.99999999999999999999", "1.0", 0},
        {"0.14.182", "0.14.182", 0},
    };
    for (const auto& [first, second, expected] : cases) {
        EXPECT_EQ(compare(first, second), expected) << first << " vs " << second;
    }
}

}  // namespace
}  // namespace tarvelon::vlib::version
