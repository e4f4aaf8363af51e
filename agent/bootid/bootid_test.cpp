#include "agent/bootid/bootid.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvelon::agent::bootid {
namespace {

TEST(BootID, IsAVersion7UUIDInCanonicalLowerCaseTextAndTheSameForTheProcess) {
    const std::string& id = Get();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
        }
    }
    EXPECT_EQ(id[14], '7') << id;                                    // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant 10
    EXPECT_EQ(&Get(), &id);
    EXPECT_EQ(Get(), id);
}

TEST(BootID, CarriesTheMillisecondsFirstSoLaterIdsSortLater) {
    std::array<std::uint8_t, 10> ones;
    ones.fill(0xff);
    std::array<std::uint8_t, 10> zeros{};
    const std::uint64_t millis = 0x0192'3456'789aULL;
    EXPECT_EQ(String(NewV7(millis, zeros)), "01923456-789a-7000-8000-000000000000");
    EXPECT_EQ(String(NewV7(millis, ones)), "01923456-789a-7fff-bfff-ffffffffffff");
    // Whatever the random part, one millisecond later sorts later.
    EXPECT_LT(String(NewV7(millis, ones)), String(NewV7(millis + 1, zeros)));
}

TEST(BootID, FreshIdsAreUniqueAndOrderedInTime) {
    std::set<std::string> seen;
    std::string previous;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = String(NewV7());
        EXPECT_TRUE(seen.insert(id).second) << id;
        // The time part never goes back (the random part may order ids of one millisecond either way).
        EXPECT_GE(id.substr(0, 13), previous.substr(0, std::min<std::size_t>(13, previous.size())));
        previous = id;
    }
}

}  // namespace
}  // namespace tarvelon::agent::bootid
