#include "platform/foundation/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvelon::platform::foundation {
namespace {

bool isCanonicalVersion4(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(UUIDTest, RandomUUIDsAreDistinctUpperCaseVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = makeUUIDString();
        ASSERT_TRUE(isCanonicalVersion4(text)) << text;
        ASSERT_TRUE(seen.insert(text).second) << text;
    }
}

TEST(UUIDTest, ThreadsDrawDistinctUUIDs) {
    std::vector<std::vector<std::string>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& each : drawn) {
        threads.emplace_back([&each] {
            for (int i = 0; i < 5000; ++i) each.push_back(makeUUIDString());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& each : drawn) all.insert(each.begin(), each.end());
    EXPECT_EQ(all.size(), 20000u);
}

// A forked child starts with a copy of its parent's pool: it must not hand out what the parent
// hands out next.
TEST(UUIDTest, AForkedChildDoesNotRepeatItsParent) {
    makeUUIDString();  // the pool is filled
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string text = makeUUIDString();
        const bool written = ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const std::string parent = makeUUIDString();
    std::string fromChild(36, '\0');
    ASSERT_EQ(::read(pipeEnds[0], fromChild.data(), fromChild.size()), 36);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(isCanonicalVersion4(fromChild));
    EXPECT_NE(fromChild, parent);
}

TEST(UUIDTest, TextAndBytesRoundTrip) {
    const std::string text = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const auto uuid = UUID::fromString(text);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->bytes[0], 0xE6);
    EXPECT_EQ(uuid->bytes[15], 0x5F);
    EXPECT_EQ(uuid->uuidString(), text);
    EXPECT_EQ(UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), uuid);
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::fromString(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tarvelon::platform::foundation
