#include "vlib/log/redact_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/gostd/format.h"
#include "testing/matchers.h"
#include "vlib/log/test_writers.h"

namespace tarvelon::vlib::log {
namespace {

std::vector<std::string> bytesOf(const std::vector<Secret>& secrets) {
    std::vector<std::string> out;
    for (const auto& s : secrets) out.push_back(s.bytes());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(RedactWriter, ReplacesEveryOccurrenceOfEverySecret) {
    struct Case {
        std::vector<std::string> secrets;
        std::string line;
        std::string want;
    };
    const Case cases[] = {
        {{"KEY"}, "KEY and KEY and xKEYx", "[REDACTED] and [REDACTED] and x[REDACTED]x"},
        {{"KEY"}, "KEYKEY", "[REDACTED][REDACTED]"},
        {{"aa"}, "aaa", "[REDACTED]a"},
        {{"one", "two"}, "two one two", "[REDACTED] [REDACTED] [REDACTED]"},
        // A secret inside a longer one, and two that overlap, never leave a fragment visible.
        {{"abc", "abcdef"}, "1abcdef2", "1[REDACTED]2"},
        {{"abcdef", "abc"}, "1abcdef2abc", "1[REDACTED]2[REDACTED]"},
        {{"abc", "bcd"}, "xabcdx", "x[REDACTED]x"},
        {{"KEY"}, "no secret here", "no secret here"},
        {{}, "KEY", "KEY"},
    };
    for (const auto& c : cases) {
        auto out = std::make_shared<fakes::MemoryWriter>();
        auto writer = NewRedactWriter(out, c.secrets);
        const auto written = writer->Write(c.line);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(out->text(), c.want) << c.line;
        EXPECT_EQ(*written, c.want.size());  // the count of the redacted bytes
    }
}

TEST(RedactWriter, CopiesALineOnlyWhenASecretOccurs) {
    const std::vector<Secret> secrets{Secret("KEY")};
    std::string buffer;
    const std::string clean = "a clean line";
    EXPECT_EQ(replaceSecrets(clean, secrets, buffer).data(), clean.data());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(replaceSecrets("a KEY line", secrets, buffer), "a [REDACTED] line");
}

TEST(RedactWriter, ManagesTheSecretList) {
    auto out = std::make_shared<fakes::MemoryWriter>();
    // Empty strings are ignored (they would match everywhere); duplicates stay at construction.
    auto writer = NewRedactWriter(out, {"a", "", "a", "b"});
    EXPECT_EQ(bytesOf(writer->Secrets()), (std::vector<std::string>{"a", "a", "b"}));

    writer->AddSecrets({"b", "c", ""});
    EXPECT_EQ(sorted(bytesOf(writer->Secrets())), (std::vector<std::string>{"a", "b", "c"}));
    writer->AddSecrets({"c"});
    EXPECT_EQ(writer->Secrets().size(), 3u);

    writer->RemoveSecrets({"zzz"});
    EXPECT_EQ(writer->Secrets().size(), 3u);
    writer->RemoveSecrets({"a"});
    EXPECT_EQ(sorted(bytesOf(writer->Secrets())), (std::vector<std::string>{"b", "c"}));

    writer->SetSecrets({"y", "", "x"});
    EXPECT_EQ(bytesOf(writer->Secrets()), (std::vector<std::string>{"y", "x"}));
    ASSERT_TRUE(writer->Write("x b y").has_value());
    EXPECT_EQ(out->text(), "[REDACTED] b [REDACTED]");
}

TEST(RedactWriter, OutputClosesTheReplacedDestination) {
    auto first = std::make_shared<fakes::MemoryWriter>();
    auto second = std::make_shared<fakes::MemoryWriter>();
    auto writer = NewRedactWriter(first, {"KEY"});
    ASSERT_TRUE(writer->WriteLevel(Level::error, "1 KEY\n").has_value());
    writer->Output(second);
    EXPECT_EQ(first->closed(), 1);
    ASSERT_TRUE(writer->Write("2 KEY\n").has_value());
    // A destination without a close operation is simply dropped.
    writer->Output(std::make_shared<fakes::PlainWriter>());
    EXPECT_EQ(second->closed(), 1);
    EXPECT_EQ(first->text(), "1 [REDACTED]\n");
    EXPECT_EQ(second->text(), "2 [REDACTED]\n");
}

TEST(RedactWriter, PassesDestinationFailuresBack) {
    auto writer = NewRedactWriter(std::make_shared<fakes::FailingWriter>(), {});
    EXPECT_THAT(writer->Write("line\n"), testing::FailsWith("disk on fire"));
}

TEST(RedactWriter, OptionsReplaceTheModifier) {
    auto out = std::make_shared<fakes::MemoryWriter>();
    const auto upper = [](std::string_view line, const std::vector<Secret>&, std::string& buffer) -> std::string_view {
        buffer.assign(line);
        std::transform(buffer.begin(), buffer.end(), buffer.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
        return buffer;
    };
    auto writer = NewRedactWriter(out, {"key"}, {WithSecretModifier(upper)});
    ASSERT_TRUE(writer->Write("a key").has_value());
    EXPECT_EQ(out->text(), "A KEY");
}

TEST(RedactWriter, SecretsPrintAsStars) {
    const Secret secret("abcd");
    EXPECT_EQ(secret.String(), "****");
    EXPECT_EQ(platform::gostd::Sprintf("key=%v %s", secret, secret), "key=**** ****");
}

TEST(RedactWriter, ALineIsRedactedWithOrWithoutANewSecretNeverHalf) {
    auto out = std::make_shared<fakes::MemoryWriter>();
    auto writer = NewRedactWriter(out, {});
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) (void)writer->Write("token=SECRETVALUE end\n");
        });
    }
    std::thread changer([&] {
        while (!done.load()) {
            writer->AddSecrets({"SECRETVALUE"});
            writer->RemoveSecrets({"SECRETVALUE"});
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    changer.join();
    const auto writes = out->writes();
    ASSERT_EQ(writes.size(), 2000u);
    for (const auto& w : writes) {
        ASSERT_TRUE(w == "token=SECRETVALUE end\n" || w == "token=[REDACTED] end\n") << w;
    }
}

}  // namespace
}  // namespace tarvelon::vlib::log
