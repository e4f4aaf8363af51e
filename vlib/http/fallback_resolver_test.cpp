#include "vlib/http/fallback_resolver.h"

#include <gtest/gtest.h>

#include "testing/dns_stub.h"

namespace tarvelon::vlib::http {
namespace {

using platform::gostd::ErrorKind;
using tarvelon::testing::DnsStub;

TEST(FallbackResolver, AsksOnlyItsServer) {
    DnsStub stub(std::map<std::string, std::string>{{"portal.tarvelon.test", "127.0.0.7"}});
    Resolver resolve = NewFallbackResolver(stub.address());

    auto known = resolve("portal.tarvelon.test", nullptr);
    ASSERT_TRUE(known) << known.error();
    EXPECT_EQ(*known, std::vector<std::string>{"127.0.0.7"});

    auto unknown = resolve("nowhere.tarvelon.test", nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(ErrorKind::dns));
    EXPECT_EQ(unknown.error().text(), "lookup nowhere.tarvelon.test on " + stub.address() + ": no such host");
    EXPECT_GE(stub.queries(), 2);
}

TEST(FallbackResolver, SilentServerTimesOutAsANameFailure) {
    DnsStub stub({}, /*silent=*/true);
    auto result = NewFallbackResolver(stub.address(), std::chrono::milliseconds(300))("portal.tarvelon.test", nullptr);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::dns));
    EXPECT_TRUE(result.error().is(ErrorKind::timeout));
    EXPECT_EQ(result.error().text(), "lookup portal.tarvelon.test on " + stub.address() + ": i/o timeout");
}

TEST(FallbackResolver, EndsWithItsContext) {
    DnsStub stub({}, /*silent=*/true);
    auto [context, cancel] = context::WithCancel(context::Background());
    cancel();
    auto result = NewFallbackResolver(stub.address())("portal.tarvelon.test", &context);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::canceled));
}

}  // namespace
}  // namespace tarvelon::vlib::http
