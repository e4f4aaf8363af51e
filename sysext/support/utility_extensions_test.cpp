#include "sysext/support/utility_extensions.h"

#include <gtest/gtest.h>

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;

TEST(UtilityExtensions, HexStringAndSha256Hex) {
    const std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x7b};
    EXPECT_EQ(hexString(bytes), "0aff007b");
    EXPECT_EQ(hexString({}), "");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("\xff"), kUnableToGetHash);
}

es::es_file_t folder(es::es_string_token_t path) {
    es::es_file_t file;
    file.path = std::move(path);
    return file;
}

TEST(UtilityExtensions, JoinedPath) {
    using T = es::es_string_token_t;
    EXPECT_EQ(joinedPath(folder(T::text("/tmp")), T::text("a.txt")), "/tmp/a.txt");
    EXPECT_EQ(joinedPath(folder(T::text("/tmp")), T::null()), "/tmp/");
    EXPECT_EQ(joinedPath(folder(T::text("/tmp")), T::text("bad\xff")), "/tmp/");
    EXPECT_EQ(joinedPath(folder(T::text("/tmp/")), T::text("a")), "/tmp//a");
    EXPECT_EQ(joinedPath(folder(T::text(std::string("/tmp\0junk", 9))), T::text(std::string("a\0b", 3))), "/tmp/a");
    EXPECT_EQ(joinedPath(folder(T::text("/t\xc3")), T::text("a")), std::nullopt);
    EXPECT_EQ(joinedPath(folder(T::null()), T::text("a")), std::nullopt);
}

TEST(UtilityExtensions, TruncatedKeepsWhatStaysBelowTheLimit) {
    struct Case {
        std::vector<std::string> texts;
        std::size_t limit;
        std::size_t kept;
    };
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one character, two code points
    const Case cases[] = {
        {{"abcd", "abcde", "a"}, 10, 2},
        {{"abcdefghij", "a"}, 10, 0},
        {{std::string(20000, 'x'), std::string(12000, 'y'), "z"}, 32000, 1},
        {{std::string(31999, 'x'), "z"}, 32000, 1},
        {{flag + flag + flag, "abcdef"}, 10, 2},  // 3 + 6 characters, not 24 + 6 bytes
        {{"a\r\nb"}, 4, 1},                       // CR LF is one character
        {{}, 10, 0},
    };
    for (const auto& c : cases) {
        const auto kept = truncated(c.texts, c.limit);
        EXPECT_EQ(kept,
                  std::vector<std::string>(c.texts.begin(), c.texts.begin() + static_cast<std::ptrdiff_t>(c.kept)))
            << c.limit;
    }
}

}  // namespace
}  // namespace tarvelon::sysext
