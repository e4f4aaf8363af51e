#include "vlib/power/power.h"

#include <gtest/gtest.h>

namespace tarvelon::vlib::power {
namespace {

TEST(Power, RebootIsNotImplemented) {
    auto result = Reboot(60, "restarting for maintenance");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "not implemented");
}

}  // namespace
}  // namespace tarvelon::vlib::power
