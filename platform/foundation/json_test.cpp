#include "platform/foundation/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "platform/foundation/utf8.h"
#include "testing/matchers.h"

namespace tarvelon::platform::foundation {
namespace {

// The string writer byte by byte, as the format defines it: the reference for the writer, which
// copies runs of plain bytes at once.
std::string referenceString(std::string_view s, bool escapeSlashes) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(s, i);
            out += length == 0 ? std::string("\xEF\xBF\xBD") : std::string(s.substr(i, length));
            i += length == 0 ? 1 : length;
            continue;
        }
        const char* escapes[] = {"\\\"", "\\\\", "\\b", "\\f", "\\n", "\\r", "\\t"};
        const std::string_view escaped = "\"\\\b\f\n\r\t";
        if (const auto at = escaped.find(static_cast<char>(c)); at != std::string_view::npos) {
            out += escapes[at];
        } else if (c == '/') {
            out += escapeSlashes ? "\\/" : "/";
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

TEST(JSON, StringsAreWrittenAsTheByteByByteReferenceWritesThem) {
    // Texts drawn from bytes that stress runs: plain ASCII, every escape, slashes, well-formed and
    // ill-formed UTF-8, at every length around the eight-byte steps.
    const std::vector<std::string> pieces = {
        "a", "plainword", "/", "\"",   "\\",   "\n",       "\t",           std::string(1, '\0'), "\x1f",         "\x7f",
        "é", "☕",         "😀", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",   "usr/local/bin"};
    std::mt19937 random(20251217);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % pieces.size()];
            if (random() % 4 == 0) text += static_cast<char>(random() % 256);
        }
        for (const bool escapeSlashes : {true, false}) {
            std::string out = "x";
            appendJSONString(out, text, escapeSlashes);
            ASSERT_EQ(out, "x" + referenceString(text, escapeSlashes)) << text;
        }
    }
}

TEST(JSON, WritesSlashesEscapedAndNumbersAsThePlatformDoes) {
    Value v = Value::object();
    v.set("url", Value("file:///a b/c"));
    v.set("int", Value(3600));
    v.set("integral", Value(3600.0));
    v.set("real", Value(0.1));
    v.set("big", Value(1e20));
    v.set("neg", Value(-2.5));
    v.set("ctl", Value(std::string("\"\\\n\x01")));
    v.set("text", Value("é"));
    EXPECT_EQ(writeJSON(v),
              R"({"url":"file:\/\/\/a b\/c","int":3600,"integral":3600,"real":0.1,"big":1e+20,"neg":-2.5,)"
              R"("ctl":"\"\\\n\u0001","text":"é"})");
    EXPECT_EQ(writeJSON(Value("a/b"), {.escapeSlashes = false}), R"("a/b")");
}

TEST(JSON, RefusesNonFiniteNumbers) {
    EXPECT_THROW(writeJSON(Value(std::nan(""))), EncodingError);
    EXPECT_THROW(writeJSON(Value(INFINITY)), EncodingError);
}

TEST(JSON, DoublesRoundTripExactly) {
    for (double d : {757382400.123456789, 0.1 + 0.2, 1e-300, 123456789012345.67}) {
        const Value back = parseJSON(writeJSON(Value(d)));
        EXPECT_EQ(back.asReal(), d);
    }
}

TEST(JSON, ParsesEscapesKeepsOrderAndRejectsGarbage) {
    const Value v = parseJSON(R"({"b":"a\/b","a":1,"b":"last"})");
    ASSERT_EQ(v.asObject().size(), 3u);
    EXPECT_EQ(v.asObject()[0].first, "b");
    EXPECT_EQ(v.find("b")->asString(), "last");
    EXPECT_EQ(parseJSON(R"("file:\/\/\/x")").asString(), "file:///x");
    for (const char* bad : {"", "{", "[1,]", "{} x", "nul"}) {
        SCOPED_TRACE(bad);
        EXPECT_THAT([&] { parseJSON(bad); }, testing::ThrowsDecodingError(DecodingError::Kind::dataCorrupted));
    }
}

TEST(JSON, NestingIsBoundedAsThePlatformBoundsIt) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseJSON(nested(512)).isArray());
    // Deeper documents fail cleanly instead of exhausting the stack when the tree is freed.
    for (const std::string& deep : {nested(513), nested(1000000), std::string(1000000, '[')}) {
        SCOPED_TRACE(deep.size());
        EXPECT_THAT([&] { parseJSON(deep); },
                    testing::ThrowsDecodingError(DecodingError::Kind::dataCorrupted,
                                                 ::testing::HasSubstr("Too many nested arrays or dictionaries.")));
    }
}

TEST(JSON, InvalidUTF8IsReplaced) {
    EXPECT_EQ(writeJSON(Value(std::string("a\xff"
                                          "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(JSON, PrettyAndSorted) {
    Value v = Value::object();
    v.set("b", Value(1));
    v.set("a", Value(Value::Array{Value(true)}));
    EXPECT_EQ(writeJSON(v, {.prettyPrinted = true, .sortedKeys = true}),
              "{\n  \"a\" : [\n    true\n  ],\n  \"b\" : 1\n}");
}

}  // namespace
}  // namespace tarvelon::platform::foundation
