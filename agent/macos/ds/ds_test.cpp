#include "agent/macos/ds/ds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/macos/plist/standin_tools_test.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::agent::ds {
namespace {

using namespace std::chrono_literals;
using tarvelon::testing::ErrorText;

// Records as the tool prints them: a wrapped attribute continues on lines that start with a blank,
// values are URL-encoded, 64-bit numbers, one account on the false shell, two broken records.
constexpr const char* kListing =
    "dsAttrTypeStandard:NFSHomeDirectory: /Users/alice\n"
    "dsAttrTypeStandard:PrimaryGroupID: 20\n"
    "dsAttrTypeStandard:RecordName: alice\n"
    "dsAttrTypeStandard:UniqueID: 501\n"
    "dsAttrTypeStandard:UserShell: /bin/zsh\n"
    "-\n"
    "dsAttrTypeStandard:NFSHomeDirectory: /Users/John%20Smith+Jr\n"
    "dsAttrTypeStandard:PrimaryGroupID: -2\n"
    "dsAttrTypeStandard:RecordName:\n"
    " john\n"
    " John%20Smith\n"
    "dsAttrTypeStandard:UniqueID: 9223372036854775807\n"
    "dsAttrTypeStandard:UserShell: /bin/bash\n"
    "dsAttrTypeStandard:RealName: Ignored\n"
    "-\n"
    "dsAttrTypeStandard:NFSHomeDirectory: /var/empty\n"
    "dsAttrTypeStandard:PrimaryGroupID: -2\n"
    "dsAttrTypeStandard:RecordName: nobody\n"
    "dsAttrTypeStandard:UniqueID: -2\n"
    "dsAttrTypeStandard:UserShell: /usr/bin/false\n"
    "-\n"
    "dsAttrTypeStandard:RecordName: broken\n"
    "dsAttrTypeStandard:UniqueID: five\n"
    "dsAttrTypeStandard:PrimaryGroupID: 9223372036854775808\n"
    "-\n"
    "dsAttrTypeStandard:RecordName: bad%zzescape\n"
    "dsAttrTypeStandard:UniqueID: 503";

const std::vector<User> kReadable = {
    {"alice", 501, 20, "/bin/zsh", "/Users/alice", false, 0},
    {"john", INT64_MAX, -2, "/bin/bash", "/Users/John Smith Jr", false, 0},
};
constexpr const char* kFailures =
    "3 errors occurred:\n"
    "\t* strconv.ParseInt: parsing \"five\": invalid syntax\n"
    "\t* strconv.ParseInt: parsing \"9223372036854775808\": value out of range\n"
    "\t* invalid URL escape \"%zz\"\n\n";

TEST(LocalUsers, RecordsContinuationsEncodingsAndAccumulatedFailures) {
    auto result = parseUsers(kListing);
    EXPECT_EQ(result.users, kReadable);
    ASSERT_TRUE(result.err);
    EXPECT_THAT(*result.err, ErrorText(kFailures));

    auto clean = parseUsers("dsAttrTypeStandard:RecordName: x\ndsAttrTypeStandard:UniqueID: 7");
    EXPECT_FALSE(clean.err);
    EXPECT_EQ(clean.users, (std::vector<User>{{"x", 7, 0, "", "", false, 0}}));

    for (const char* nothing : {"", "-", "\n-\n", "Some note\n-\ndsAttrTypeStandard:UserShell:"}) {
        auto empty = parseUsers(nothing);
        EXPECT_TRUE(empty.users.empty()) << nothing;
        EXPECT_FALSE(empty.err) << nothing;
    }
}

TEST(LocalUsers, HomeFoldersAreCheckedWithoutReportingFailures) {
    testing::TempRoot root;
    root.writeFile("/Users/alice/notes.txt", "x");
    root.writeFile("/Users/alice/.zshrc", "x");
    root.makeDirectory("/Users/alice/Documents");
    vlib::command::FakeRunner runner;
    runner.script(std::string(kListing));
    const auto before = vlib::context::Clock::now();

    auto result = Users(runner);
    ASSERT_EQ(result.users.size(), 2u);
    EXPECT_TRUE(result.users[0].HomeDirectoryExists);
    EXPECT_EQ(result.users[0].HomeDirectoryFileCount, 3);
    EXPECT_FALSE(result.users[1].HomeDirectoryExists);
    EXPECT_EQ(result.users[1].HomeDirectoryFileCount, 0);
    ASSERT_TRUE(result.err);
    EXPECT_THAT(*result.err, ErrorText(kFailures));
    EXPECT_EQ(vlib::json::Marshal(result.users[0]).value(),
              R"({"username":"alice","unique_id":501,"group_id":20,"user_shell":"/bin/zsh",)"
              R"("profile_path":"/Users/alice","profile_path_exists":true,"profile_path_file_count":3})");

    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command.String(),
              "dscl -raw -q -url . -readall /Users dsAttrTypeStandard:UniqueID dsAttrTypeStandard:PrimaryGroupID "
              "dsAttrTypeStandard:NFSHomeDirectory dsAttrTypeStandard:RecordName dsAttrTypeStandard:UserShell");
    ASSERT_TRUE(calls[0].deadline);
    EXPECT_GE(*calls[0].deadline, before + 1h);

    runner.script(tl::unexpected(gostd::Error("unable to execute /usr/bin/dscl: exit status 1")));
    auto failed = Users(runner);
    EXPECT_TRUE(failed.users.empty());
    ASSERT_TRUE(failed.err);
    EXPECT_THAT(*failed.err, ErrorText("unable to execute /usr/bin/dscl: exit status 1"));
}

TEST(LocalUsers, DsclStandinReadBackByTheParser) {
    testing::TempRoot root;
    testing_support::installStandin(root, DSCL_TOOL, "dscl");
    root.writeFile("/etc/passwd",
                   "root:x:0:0:root:/var/root:/bin/sh\n"
                   "# a comment\n"
                   "nobody:x:-2:-2:Unprivileged:/var/empty:/usr/bin/false\n"
                   "jo:x:501:20:Jo Doe:/Users/Jo Doe+1:/bin/zsh\n"
                   "noshell:x:502:20::/Users/noshell:\n");
    root.makeDirectory("/Users/Jo Doe+1");

    auto result = Users();
    EXPECT_FALSE(result.err) << *result.err;
    EXPECT_EQ(result.users, (std::vector<User>{{"root", 0, 0, "/bin/sh", "/var/root", false, 0},
                                               {"jo", 501, 20, "/bin/zsh", "/Users/Jo Doe+1", true, 0},
                                               {"noshell", 502, 20, "", "/Users/noshell", false, 0}}));

    // The two-column listing of the other form.
    auto listed = vlib::command::ExecuteWithTimeout(60s, "dscl", {".", "-list", "/Users", "UniqueID"});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, "root    0\nnobody  -2\njo      501\nnoshell 502");
}

}  // namespace
}  // namespace tarvelon::agent::ds
