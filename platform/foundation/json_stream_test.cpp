#include "platform/foundation/json_stream.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/json.h"

namespace tarvelon::platform::foundation {
namespace {

TEST(JSONStreamWriter, WritesNestedContainersInOrderWithEscapesAndReplacedBadUTF8) {
    std::string out;
    JSONStreamWriter w(out);
    w.beginObject();
    w.member("path", "/bin/ls");
    w.key("args");
    w.beginArray();
    w.string("a\"b");
    w.string(std::string("bad\xff", 4));
    w.endArray();
    w.key("empty");
    w.beginObject();
    w.endObject();
    w.memberInteger("neg", -1);
    w.key("big");
    w.unsignedInteger(18446744073709551615ull);
    w.memberBool("t", true);
    w.key("n");
    w.null();
    w.endObject();
    EXPECT_EQ(out,
              "{\"path\":\"\\/bin\\/ls\",\"args\":[\"a\\\"b\",\"bad\xEF\xBF\xBD\"],\"empty\":{},\"neg\":-1,"
              "\"big\":18446744073709551615,\"t\":true,\"n\":null}");
    // What it writes is JSON that our reader takes back in the written order.
    const Value tree = parseJSON(out);
    ASSERT_TRUE(tree.isObject());
    EXPECT_EQ(tree.asObject()[0].first, "path");
    EXPECT_EQ(tree.asObject()[6].first, "n");
}

TEST(JSONStreamWriter, NumbersAsTheTreeWriterWritesThemAndNonFiniteRefused) {
    std::string out;
    JSONStreamWriter w(out);
    w.beginArray();
    w.number(0.0);
    w.number(5.0);
    w.number(0.1);
    w.number(-2.5e-7);
    EXPECT_THROW(w.number(std::numeric_limits<double>::quiet_NaN()), EncodingError);
    EXPECT_THROW(w.number(std::numeric_limits<double>::infinity()), EncodingError);
    w.endArray();
    EXPECT_EQ(out, "[0,5,0.1,-2.5e-07]");
    EXPECT_EQ(out, writeJSON(Value(Value::Array{0.0, 5.0, 0.1, -2.5e-7})));
}

TEST(JSONStreamWriter, SlashesStayPlainWhenAsked) {
    std::string out;
    JSONStreamWriter w(out, false);
    w.beginArray();
    w.string("/a");
    w.endArray();
    EXPECT_EQ(out, "[\"/a\"]");
}

}  // namespace
}  // namespace tarvelon::platform::foundation
