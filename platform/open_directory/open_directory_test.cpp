#include "platform/open_directory/open_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarvelon::platform::open_directory {
namespace {

std::vector<ODRecord> usersWithId(const std::string& value) {
    const ODSession session;
    const auto node = ODNode::open(session, "/Local/Default");
    const ODQuery query(node, kODRecordTypeUsers, kODAttributeTypeUniqueID, kODMatchEqualTo, {value}, {}, 1);
    return query.resultsAllowingPartial(false);
}

TEST(OpenDirectoryStandIn, NamesUsersOfThePasswordDatabase) {
    const auto root = usersWithId("0");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].recordName, "root");

    // A uid no one has, and values that are not decimal uids, give no record.
    EXPECT_TRUE(usersWithId("4000000000").empty());
    EXPECT_TRUE(usersWithId("-1").empty());
    EXPECT_TRUE(usersWithId("12abc").empty());
    EXPECT_TRUE(usersWithId("").empty());
}

TEST(OpenDirectoryStandIn, RefusesUnknownNodesAndQueries) {
    const ODSession session;
    EXPECT_THROW(ODNode::open(session, "/LDAPv3/example"), ODError);
    const auto node = ODNode::open(session, "/Search");
    EXPECT_THROW(ODQuery(node, "dsRecTypeStandard:Groups", kODAttributeTypeUniqueID, kODMatchEqualTo, {"0"}, {}, 1),
                 ODError);
}

}  // namespace
}  // namespace tarvelon::platform::open_directory
