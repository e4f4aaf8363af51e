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

// RFC 3986's grammar, as the platform parses: a bracketed host is an IPv6 (or future) literal, a
// port is digits, and brackets appear nowhere else.
TEST(URL, ParsesOnlyWellFormedTexts) {
    for (const char* good :
         {"https://portal.example/api/v1?x=1", "file:///tmp/a%20b", "file://localhost/Users/a/Installer%20Copy.dmg",
          "HTTP://EXAMPLE.COM", "http://127.0.0.1:8080", "http://[::1]:8080/x", "http://[2001:db8::1]/",
          "http://[::ffff:192.0.2.1]", "http://[v1.fe80::a+en1]/", "http://user:pa%20ss@host:80/p;x=1?q=a/b?c#frag/?x",
          "http://host:/", "https://bucket.s3.example/k?X-Amz-Credential=a%2Fb&X-Amz-Signature=ab",
          "mailto:someone@example.com", "urn:isbn:0451450523"}) {
        EXPECT_TRUE(URL::parse(good)) << good;
    }
    for (const char* bad : {"",
                            "no scheme",
                            "file:///a b",
                            "http://x/%zz",
                            "1http://x",
                            "/just/a/path",
                            "http://[bad",
                            "http://[::1",
                            "http://[::1]x/",
                            "http://[not-ipv6]/",
                            "http://[fe80::1%25en0]/",
                            "http://[]/",
                            "http://host:80a/",
                            "http://host:-1/",
                            "http://host:80:81/",
                            "http://ho[st/",
                            "http://a@b@c/",
                            "http://us[er@host/",
                            "http://h/p[1]",
                            "http://h/?a[0]=1",
                            "http://h/p#a#b",
                            "http://h/p#a[b]"}) {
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
