#include "platform/foundation/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/matchers.h"

namespace tarvelon::platform::foundation {
namespace {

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
