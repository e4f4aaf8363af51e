#include "platform/foundation/url.h"

#include <gtest/gtest.h>

#include "platform/foundation/json.h"

namespace tarvelon::platform::foundation {
namespace {

TEST(URL, FileURLsArePercentEncodedExactTexts) {
    const URL dir = URL::fileURL("/Library/Application Support/Tarvelon", true);
    EXPECT_EQ(dir.absoluteString(), "file:///Library/Application%20Support/Tarvelon/");
    EXPECT_TRUE(dir.hasDirectoryPath());
    const URL file = dir.appendingPathComponent("events_1.json.zst");
    EXPECT_EQ(file.absoluteString(), "file:///Library/Application%20Support/Tarvelon/events_1.json.zst");
    EXPECT_EQ(file.path(), "/Library/Application Support/Tarvelon/events_1.json.zst");
    EXPECT_EQ(file.lastPathComponent(), "events_1.json.zst");
    EXPECT_EQ(file.pathExtension(), "zst");
    EXPECT_EQ(file.deletingLastPathComponent(), dir);
    EXPECT_EQ(URL::fileURL("/a%b?c#d").absoluteString(), "file:///a%25b%3Fc%23d");
    EXPECT_EQ(URL::fileURL("/a%b?c#d").path(), "/a%b?c#d");
}

TEST(URL, ParsesOnlyWellFormedTexts) {
    EXPECT_TRUE(URL::parse("https://portal.example/api/v1?x=1"));
    EXPECT_TRUE(URL::parse("file:///tmp/a%20b"));
    for (const char* bad : {"", "no scheme", "file:///a b", "http://x/%zz", "1http://x", "/just/a/path"}) {
        EXPECT_FALSE(URL::parse(bad)) << bad;
    }
}

TEST(URL, PathHelpers) {
    EXPECT_EQ(pathExtension("/a/b.tar.gz"), "gz");
    EXPECT_EQ(pathExtension("/a/.hidden"), "");
    EXPECT_EQ(pathExtension("/a/b."), "");
    EXPECT_EQ(pathExtension("/a.d/b"), "");
    EXPECT_EQ(lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(lastPathComponent("/"), "/");
}

TEST(URL, CodesAsItsTextAndRejectsInvalidText) {
    const URL url = URL::fileURL("/a b/c");
    EXPECT_EQ(encodeJSON(url), R"("file:\/\/\/a%20b\/c")");
    EXPECT_EQ(decodeJSON<URL>(encodeJSON(url)), url);
    EXPECT_THROW(decodeJSON<URL>(R"("not a url")"), DecodingError);
}

}  // namespace
}  // namespace tarvelon::platform::foundation
