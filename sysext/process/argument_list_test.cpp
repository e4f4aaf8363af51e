#include "sysext/process/argument_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelon::sysext {
namespace {

TEST(ArgumentListTest, KeepsEachArgumentTheJoinedLineAndItsDigest) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{""}, ""},
        {{"", ""}, " "},
        {{"ls", "-l", "/tmp"}, "ls -l /tmp"},
        {{"echo", "two words", "", "é☕"}, "echo two words  é☕"},
    };
    for (const auto& c : cases) {
        const ArgumentList list(c.arguments);
        EXPECT_EQ(list.size(), c.arguments.size());
        EXPECT_EQ(list.empty(), c.arguments.empty());
        EXPECT_EQ(list.toVector(), c.arguments);
        EXPECT_EQ(list.commandLine(), c.line);
        EXPECT_TRUE(list.hasCommandDigest());
        EXPECT_EQ(list.commandHashText(), sha256Hex(c.line)) << c.line;
        std::vector<std::string> iterated;
        for (const auto argument : list) iterated.emplace_back(argument);
        EXPECT_EQ(iterated, c.arguments);
    }
}

TEST(ArgumentListTest, ALineThatIsNotUTF8HasNoDigest) {
    const ArgumentList list = {"x", "\xff"};
    EXPECT_FALSE(list.hasCommandDigest());
    EXPECT_EQ(list.commandHashText(), kUnableToGetHash);
    EXPECT_EQ(list[1], "\xff");
}

}  // namespace
}  // namespace tarvelon::sysext
