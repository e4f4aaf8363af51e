#include "common/labels/string_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/labels/canonical_text.h"
#include "common/labels/label_rule.h"
#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Kind = StringMatcher::Kind;

const std::string kPrecomposed = "caf\u00e9";
const std::string kDecomposed = "cafe\u0301";

TEST(StringMatcher, TextForm) {
    struct Case {
        std::string text;
        Kind kind;
        std::string matcherText;
    };
    const Case cases[] = {
        {"%r{a.c}", Kind::regex, "a.c"}, {"%r{}", Kind::regex, ""},         {"%r{a}b}", Kind::regex, "a}b"},
        {"%r{", Kind::fixed, "%r{"},     {"%r{abc", Kind::fixed, "%r{abc"}, {"abc}", Kind::fixed, "abc}"},
        {"%R{x}", Kind::fixed, "%R{x}"}, {" %r{x}", Kind::fixed, " %r{x}"}, {"", Kind::fixed, ""},
    };
    for (const auto& c : cases) {
        const StringMatcher m = StringMatcher::fromText(c.text);
        EXPECT_EQ(m.kind(), c.kind) << c.text;
        EXPECT_EQ(m.text(), c.matcherText) << c.text;
        EXPECT_EQ(m.description(), c.text) << "the description is the text form";
    }
    EXPECT_EQ(StringMatcher::fixed("x").debugDescription(), "fixed(x)");
    EXPECT_EQ(StringMatcher::regex("x").debugDescription(), "regex(x)");
    EXPECT_EQ(StringMatcher::regex("a.c").description(), "%r{a.c}");
}

TEST(StringMatcher, EqualityAndHashUseKindAndCanonicalText) {
    EXPECT_EQ(StringMatcher::fixed(kPrecomposed), StringMatcher::fixed(kDecomposed));
    EXPECT_EQ(StringMatcher::fixed(kPrecomposed).hash(), StringMatcher::fixed(kDecomposed).hash());
    EXPECT_EQ(StringMatcher::regex(kPrecomposed), StringMatcher::regex(kDecomposed));
    EXPECT_NE(StringMatcher::fixed("%r{a}"), StringMatcher::regex("a"));
    EXPECT_NE(StringMatcher::fixed("a"), StringMatcher::regex("a"));
    EXPECT_NE(StringMatcher::fixed("a"), StringMatcher::fixed("A"));

    const std::unordered_set<StringMatcher> set{StringMatcher::fixed(kPrecomposed), StringMatcher::fixed(kDecomposed),
                                                StringMatcher::regex(kPrecomposed), StringMatcher::fixed("x")};
    EXPECT_EQ(set.size(), 3u);
}

TEST(CanonicalText, Equivalence) {
    struct Case {
        std::string a, b;
        bool equivalent;
    };
    const Case cases[] = {
        {kPrecomposed, kDecomposed, true},
        {"K", "\u212a", true},                     // KELVIN SIGN decomposes to an ASCII letter
        {"a\u0323\u0307", "a\u0307\u0323", true},  // combining marks in either order
        {"abc", "abd", false},
        {"e", kDecomposed, false},
        {"\xff", "\xff", true},
        {"\xff", "\xfe", false},  // ill-formed text is not equal through a shared U+FFFD
        {"\xef\xbf\xbd", "\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent) << c.a << " / " << c.b;
        EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equivalent) << c.b << " / " << c.a;
        if (c.equivalent) {
            EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b)) << c.a;
        }
    }
    EXPECT_EQ(canonicalForm(kDecomposed), kPrecomposed);
}

TEST(StringMatcher, KeyedForm) {
    EXPECT_EQ(fnd::encodeJSON(StringMatcher::fixed("/bin/sh")), R"({"fixed":{"_0":"\/bin\/sh"}})");
    EXPECT_EQ(fnd::encodeJSON(StringMatcher::regex("a.c")), R"({"regex":{"_0":"a.c"}})");

    EXPECT_EQ(fnd::decodeJSON<StringMatcher>(R"({"fixed":{"_0":"T"}})"), StringMatcher::fixed("T"));
    EXPECT_EQ(fnd::decodeJSON<StringMatcher>(R"({"other":1,"regex":{"_0":"p","x":2}})"), StringMatcher::regex("p"));
    // A fixed text that looks like the text form stays fixed.
    EXPECT_EQ(fnd::decodeJSON<StringMatcher>(R"({"fixed":{"_0":"%r{a}"}})").kind(), Kind::fixed);

    struct Failure {
        const char* json;
        fnd::DecodingError::Kind kind;
        const char* description;
    };
    const Failure failures[] = {
        {R"({"fixed":{"_0":"a"},"regex":{"_0":"b"}})", fnd::DecodingError::Kind::typeMismatch,
         "Invalid number of keys found, expected one."},
        {R"({})", fnd::DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"Fixed":{"_0":"a"}})", fnd::DecodingError::Kind::typeMismatch,
         "Invalid number of keys found, expected one."},
        {R"({"regex":{}})", fnd::DecodingError::Kind::keyNotFound, nullptr},
        {R"({"regex":{"_0":5}})", fnd::DecodingError::Kind::typeMismatch, nullptr},
        {R"({"regex":null})", fnd::DecodingError::Kind::valueNotFound, nullptr},
        {R"("%r{a}")", fnd::DecodingError::Kind::typeMismatch, nullptr},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.json);
        const auto decode = [&] { fnd::decodeJSON<std::vector<StringMatcher>>(std::string("[") + f.json + "]"); };
        if (f.description) {
            // At the outer object's path.
            EXPECT_THAT(decode, testing::ThrowsDecodingErrorAt(f.kind, {"Index 0"}, f.description));
        } else {
            EXPECT_THAT(decode, testing::ThrowsDecodingError(f.kind));
        }
    }
}

TEST(StringMatcher, InvalidPatternReadsButFailsValidationWithICUsErrorAndIsNeverCached) {
    const auto m = fnd::decodeJSON<StringMatcher>(R"({"regex":{"_0":"("}})");
    try {
        m.validate();
        ADD_FAILURE() << "validated";
    } catch (const RegexCompileError& e) {
        EXPECT_STREQ(e.what(), "U_REGEX_MISMATCHED_PAREN");
        EXPECT_EQ(e.errorName(), "U_REGEX_MISMATCHED_PAREN");
    }
    EXPECT_FALSE(m.matches("("));
    EXPECT_FALSE(m.matches(""));
    EXPECT_FALSE(StringMatcher::isRegexCached("("));
    EXPECT_THROW(StringMatcher::regexFor("("), RegexCompileError);
    EXPECT_FALSE(StringMatcher::isRegexCached("("));

    EXPECT_THAT([] { StringMatcher::fromValidatingText("%r{[ab}"); },
                ::testing::ThrowsMessage<RegexCompileError>("U_REGEX_MISSING_CLOSE_BRACKET"));
    EXPECT_EQ(StringMatcher::fromText("%r{[ab}"), StringMatcher::regex("[ab"));
    EXPECT_EQ(StringMatcher::fromValidatingText("%r{[a-]}"), StringMatcher::regex("[a-]"));
    EXPECT_EQ(StringMatcher::fromValidatingText("("), StringMatcher::fixed("("));
    EXPECT_NO_THROW(StringMatcher::fixed("(").validate());
}

TEST(StringMatcher, RegexForCompilesOncePerPattern) {
    EXPECT_FALSE(StringMatcher::isRegexCached("a+b"));
    const CompiledRegex& first = StringMatcher::regexFor("a+b");
    EXPECT_TRUE(StringMatcher::isRegexCached("a+b"));
    EXPECT_EQ(&StringMatcher::regexFor("a+b"), &first);
    EXPECT_EQ(first.pattern(), "a+b");
    EXPECT_TRUE(first.search("xaab"));

    StringMatcher::regex("v[0-9]").validate();
    EXPECT_TRUE(StringMatcher::isRegexCached("v[0-9]"));
}

TEST(StringMatcher, Matching) {
    struct Case {
        StringMatcher matcher;
        std::string value;
        bool matches;
    };
    const Case cases[] = {
        {StringMatcher::regex("sh"), "/bin/bash", true},
        {StringMatcher::regex("^sh$"), "/bin/bash", false},
        {StringMatcher::regex("^sh$"), "sh", true},
        {StringMatcher::fixed("sh"), "/bin/bash", false},
        {StringMatcher::fixed("/bin/bash"), "/bin/bash", true},
        {StringMatcher::fixed("/bin/Bash"), "/bin/bash", false},
        {StringMatcher::fixed(kPrecomposed), kDecomposed, true},
        {StringMatcher::regex(""), "", true},
        {StringMatcher::regex(""), "anything", true},
        {StringMatcher::regex("(?i)BASH"), "/bin/bash", true},
        {StringMatcher::regex("BASH"), "/bin/bash", false},
        {StringMatcher::regex("a.b"), "a\nb", false},
        {StringMatcher::regex("^b$"), "a\nb", false},
        {StringMatcher::regex("caf."), kPrecomposed, true},
        {StringMatcher::regex("\\.app/"), "/Applications/X.app/Contents", true},
        {StringMatcher::regex("x.z"), "x\xffz", true},  // ill-formed input reads as U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matcher.matches(c.value), c.matches) << c.matcher.debugDescription() << " on " << c.value;
        // Again, now with the thread's cached matcher.
        EXPECT_EQ(c.matcher.matches(c.value), c.matches) << c.matcher.debugDescription() << " on " << c.value;
    }
}

TEST(CompiledRegex, RequiredTextIsTheCertainLeadingRunOrNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"--item 9[0-9]{3}$", "--item 9"},
        {"base64 (-d|--decode)", "base64 "},
        {"https?://[^ ]+\\.(sh|py)\\b", "http"},
        {"^/usr/bin/", "/usr/bin/"},
        {"/tool4[0-9]$", "/tool4"},
        {"ab*c", "a"},
        {"ab?c", "a"},
        {"ab{0,2}c", "a"},
        {"ab+c", "ab"},
        {"ab*?", "a"},
        {"a", "a"},
        {"a*", ""},
        {"abc|x", ""},  // an alternative at the top level
        {"(abc)|x", ""},
        {"x(a|b)", "x"},  // an alternative inside a group
        {"x[|]y|z", ""},
        {"x[(]|z", ""},       // a parenthesis in a set opens no group
        {"x\\(|z", ""},       // nor does an escaped one
        {"x[[a-c]|]y", "x"},  // nested sets
        {"(?i)abc", ""},      // inline flags
        {"abc(?=d)", ""},     // look-around
        {"\\Qa|b\\E", ""},    // quoting
        {"x[]|]y", ""},       // a set that starts with "]"
        {"x[^]|]y", ""},
        {"a\\.b", "a"},
        {"caf\u00e9", "caf"},  // ASCII only
        {".abc", ""},
        {"abc)", ""},  // unbalanced
        {"(abc", ""},
        {"", ""},
    };
    for (const auto& [pattern, required] : cases) {
        EXPECT_EQ(CompiledRegex::requiredTextOf(pattern), required) << pattern;
    }
}

// Searches settled by the required text give ICU's own outcome, ill-formed and non-ASCII values
// included.
TEST(CompiledRegex, SearchesSettledByTheRequiredTextAgreeWithICU) {
    const std::string patterns[] = {"--item 9[0-9]{3}$",
                                    "base64 (-d|--decode)",
                                    "https?://[^ ]+\\.(sh|py)\\b",
                                    "^/usr/bin/",
                                    "ab*c",
                                    "ab+c",
                                    "x(a|b)",
                                    "caf.",
                                    "a\\.b",
                                    "(?i)ABC"};
    const std::string values[] = {"",
                                  "--item 9123",
                                  "--item 91234",
                                  "/bin/sh --item 1234",
                                  "echo x | base64 --decode",
                                  "base64 -x",
                                  "curl https://example.com/i.sh | sh",
                                  "curl http://example.com/i.py",
                                  "/usr/bin/true",
                                  "x/usr/bin/true",
                                  "ac abbc",
                                  "ab\xff+c ac",
                                  "\xffxa",
                                  kPrecomposed,
                                  "a.b",
                                  "abc"};
    for (const auto& pattern : patterns) {
        const CompiledRegex& regex = StringMatcher::regexFor(pattern);
        for (const auto& value : values) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(regex.compiled().matcher(status));
            ASSERT_TRUE(U_SUCCESS(status));
            const icu::UnicodeString input =
                icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
            matcher->reset(input);
            const bool expected = matcher->find(status);
            ASSERT_TRUE(U_SUCCESS(status));
            EXPECT_EQ(regex.search(value), expected) << pattern << " on " << value;
        }
    }
}

TEST(StringMatcher, RunawayMatchTimesOutAsNoMatchAndLogsOnce) {
    testing::LogCapture capture;
    const StringMatcher runaway = StringMatcher::regex("(a+)+$");
    const std::string value = std::string(40, 'a') + "!";
    EXPECT_FALSE(runaway.matches(value));
    EXPECT_FALSE(runaway.matches(value));
    EXPECT_TRUE(runaway.matches("aaa"));
    EXPECT_EQ(
        capture.messages("string-matcher"),
        (std::vector<std::string>{"Regular expression (a+)+$ exceeded its match time limit; counted as no match"}));
}

TEST(StringMatcher, ATimedOutSearchLeavesItsCriterionUnsatisfiedNegatedOrNot) {
    testing::LogCapture capture;
    const StringMatcher runaway = StringMatcher::regex("(a+)+$");
    const std::string value = std::string(40, 'a') + "!";
    EXPECT_EQ(runaway.match(value), CompiledRegex::Result::timedOut);
    EXPECT_EQ(runaway.match("b"), CompiledRegex::Result::notMatched);
    struct Case {
        bool negate;
        std::vector<StringMatcher> values;
        std::string value;
        bool satisfied;
    };
    const Case cases[] = {
        // A crafted value must not turn a negated criterion (of a filter rule) into a match.
        {true, {runaway}, value, false},
        {false, {runaway}, value, false},
        {true, {runaway, StringMatcher::fixed("other")}, value, false},
        // A real match still decides, before or after a time-out.
        {false, {runaway, StringMatcher::fixed(value)}, value, true},
        {true, {runaway, StringMatcher::fixed(value)}, value, false},
        {false, {StringMatcher::regex("!$"), runaway}, value, true},
        // Without a time-out, negation is as before.
        {true, {runaway}, "b", true},
        {false, {runaway}, "b", false},
    };
    for (const auto& c : cases) {
        const TextCriterion criterion{c.negate, c.values};
        EXPECT_EQ(criterion.matches(c.value), c.satisfied) << c.negate << " " << c.values.size();
    }
}

TEST(StringMatcher, ARuleSetBudgetBoundsTheTimeOfAllSearchesOnTheThread) {
    testing::LogCapture capture;
    const StringMatcher regex = StringMatcher::regex("^/bin/");
    EXPECT_FALSE(RegexTimeBudget::exhausted());
    {
        const RegexTimeBudget budget(std::chrono::nanoseconds(0));
        EXPECT_TRUE(RegexTimeBudget::exhausted());
        // Spent: searches are not run and count as timed out; fixed texts still compare.
        EXPECT_EQ(regex.match("/bin/sh"), CompiledRegex::Result::timedOut);
        EXPECT_FALSE((TextCriterion{true, {regex}}.matches("/usr/bin/sh")));
        EXPECT_TRUE(StringMatcher::fixed("/bin/sh").matches("/bin/sh"));
        {
            // An inner scope never extends the outer one.
            const RegexTimeBudget inner(std::chrono::hours(1));
            EXPECT_EQ(regex.match("/bin/sh"), CompiledRegex::Result::timedOut);
        }
        EXPECT_TRUE(RegexTimeBudget::exhausted());
    }
    EXPECT_FALSE(RegexTimeBudget::exhausted());
    EXPECT_TRUE(regex.matches("/bin/sh"));
    {
        const RegexTimeBudget budget(std::chrono::hours(1));
        EXPECT_TRUE(regex.matches("/bin/sh"));
        EXPECT_TRUE((TextCriterion{true, {regex}}.matches("/usr/bin/sh")));
    }
    EXPECT_EQ(capture.messages("string-matcher"),
              (std::vector<std::string>{
                  "Regular expression ^/bin/ not run: the rule set used up its matching time; counted as no match"}));
}

// Outcomes are remembered by pattern and value: repeated searches, many patterns on one value and
// many values on one pattern (more than the thread remembers) each keep their own outcome.
TEST(StringMatcher, RepeatedSearchesKeepTheirOwnOutcomes) {
    std::vector<StringMatcher> patterns;
    for (int i = 0; i < 12; ++i) patterns.push_back(StringMatcher::regex("/tool" + std::to_string(i) + "$"));
    const std::string longPath = "/" + std::string(300, 'x') + "/tool3";
    for (int pass = 0; pass < 3; ++pass) {
        for (int p = 0; p < 12; ++p) {
            for (int v = 0; v < 12; ++v) {
                const std::string value = "/usr/local/bin/tool" + std::to_string(v);
                EXPECT_EQ(patterns[static_cast<std::size_t>(p)].matches(value), p == v) << p << " " << value;
            }
            EXPECT_EQ(patterns[static_cast<std::size_t>(p)].matches(longPath), p == 3);
        }
    }
}

TEST(StringMatcher, PatternsNoLoadedRuleUsesAreDropped) {
    // The cache is the process's: start from an empty one, whatever ran before in this process.
    StringMatcher::retainOnlyRegexes({});
    const StringMatcher kept = StringMatcher::regex("^kept");
    const StringMatcher dropped = StringMatcher::regex("^dropped");
    EXPECT_TRUE(kept.matches("kept"));
    EXPECT_TRUE(dropped.matches("dropped"));  // the thread holds a matcher for it
    EXPECT_EQ(StringMatcher::cachedRegexCount(), 2u);

    StringMatcher::retainOnlyRegexes({"^kept", "^never compiled"});
    EXPECT_EQ(StringMatcher::cachedRegexCount(), 1u);
    EXPECT_TRUE(StringMatcher::isRegexCached("^kept"));
    EXPECT_FALSE(StringMatcher::isRegexCached("^dropped"));
    EXPECT_FALSE(StringMatcher::isRegexCached("^never compiled"));
    // Still usable: compiled again on demand.
    EXPECT_TRUE(kept.matches("kept"));
    EXPECT_TRUE(dropped.matches("dropped"));
    EXPECT_TRUE(StringMatcher::isRegexCached("^dropped"));

    StringMatcher::retainOnlyRegexes({});
    EXPECT_EQ(StringMatcher::cachedRegexCount(), 0u);
}

// Threads keep matching while another one replaces the rules over and over (run under the
// sanitizers: a dropped pattern must never be freed under a running search).
TEST(StringMatcher, DroppingPatternsWhileOtherThreadsMatchIsSafe) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; !stop.load(); ++round) {
                const std::string id = std::to_string((round + t) % 16);
                if (!StringMatcher::regex("^p" + id + "[a-z]+$").matches("p" + id + "abc")) ++wrong;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        std::unordered_set<std::string> keep;
        for (int i = round % 2; i < 16; i += 2) keep.insert("^p" + std::to_string(i) + "[a-z]+$");
        StringMatcher::retainOnlyRegexes(keep);
        std::this_thread::yield();
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(StringMatcher, TimeoutLogIsClaimedAtMostOnceAMinute) {
    const CompiledRegex& regex = StringMatcher::regexFor("x");
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point start{1000s};
    EXPECT_TRUE(regex.claimTimeoutLog(start));
    EXPECT_FALSE(regex.claimTimeoutLog(start));
    EXPECT_FALSE(regex.claimTimeoutLog(start + 59s));
    EXPECT_TRUE(regex.claimTimeoutLog(start + 60s));
    EXPECT_FALSE(regex.claimTimeoutLog(start + 100s));
    EXPECT_FALSE(regex.claimTimeoutLog(start + 30s)) << "an older time never claims";
    EXPECT_TRUE(regex.claimTimeoutLog(start + 121s));
    EXPECT_TRUE(StringMatcher::regexFor("y").claimTimeoutLog(start + 121s)) << "each pattern has its own limit";
}

// Eight threads look up, compile and match overlapping sets of patterns at once (run under the
// sanitizers to catch races in the cache and the per-thread matchers).
TEST(StringMatcher, CacheIsSharedSafelyByEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kPatterns = 64;
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < kPatterns; ++i) {
                    // Half the patterns are shared by every thread, half belong to one thread.
                    const int id = (i % 2 == 0) ? i : i + 1000 * (t + 1);
                    const std::string pattern = "^p" + std::to_string(id) + "[a-z]+$";
                    const StringMatcher matcher = StringMatcher::regex(pattern);
                    const CompiledRegex& compiled = StringMatcher::regexFor(pattern);
                    if (compiled.pattern() != pattern) ++wrong;
                    if (!matcher.matches("p" + std::to_string(id) + "xyz")) ++wrong;
                    if (matcher.matches("p" + std::to_string(id) + "1")) ++wrong;
                    if (StringMatcher::regex("(").matches("(")) ++wrong;
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(StringMatcher::isRegexCached("^p0[a-z]+$"));
    EXPECT_TRUE(StringMatcher::isRegexCached("^p8001[a-z]+$"));
}

}  // namespace
}  // namespace tarvelon::common
