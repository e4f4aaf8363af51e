// Every client of vlib_tests that names no resolver of its own resolves through a table that knows
// only "localhost": a test that forgets its own table fails instead of asking the system's
// resolver, which could send the query off the machine.

#include <gtest/gtest.h>

#include "vlib/http/test_resolver.h"

namespace tarvelon::vlib::http {
namespace {

class LoopbackNames : public ::testing::Environment {
public:
    void SetUp() override { SetDefaultResolver(hostTable({{"localhost", {"127.0.0.1"}}})); }
};

[[maybe_unused]] ::testing::Environment* const loopbackNames = ::testing::AddGlobalTestEnvironment(new LoopbackNames);

TEST(LoopbackNames, UnknownNamesFailWithoutAQuery) {
    auto response = Client().Do({.URL = "http://tarvelon.invalid/"}, nullptr);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(platform::gostd::ErrorKind::dns)) << response.error();
}

}  // namespace
}  // namespace tarvelon::vlib::http
