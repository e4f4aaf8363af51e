#include "platform/foundation/json_stream.h"

#include <gtest/gtest.h>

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
