#include "sysext/support/es_text.h"

#include <gtest/gtest.h>

namespace tarvelon::sysext {
namespace {

using platform::endpoint_security::es_string_token_t;

TEST(EsText, RequiredAndOptionalTexts) {
    EXPECT_EQ(requiredText(es_string_token_t::null()), std::nullopt);
    EXPECT_EQ(optionalText(es_string_token_t::null()), std::nullopt);
    EXPECT_EQ(requiredText(es_string_token_t::text(std::string("ls\0-la", 6))), "ls");
    EXPECT_EQ(optionalText(es_string_token_t::text(std::string("ok\0\xff", 4))), "ok");
    EXPECT_EQ(requiredText(es_string_token_t::text("a\xff"
                                                   "b")),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(optionalText(es_string_token_t::text("a\xff"
                                                   "b")),
              std::nullopt);
    // Maximal ill-formed subparts: a truncated three-byte sequence is one replacement.
    EXPECT_EQ(decodedLeniently("\xE2\x82"
                               "x"),
              "\xEF\xBF\xBD"
              "x");
    EXPECT_EQ(decodedLeniently("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(lenientText(std::string("/Volumes/X\0\xff", 12)), "/Volumes/X");
}

TEST(EsText, CharacterCountCountsGraphemeClusters) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("hello"), 5u);
    EXPECT_EQ(characterCount("a\r\nb"), 3u);
    EXPECT_EQ(characterCount("e\xCC\x81"), 1u);                                     // e + combining acute
    EXPECT_EQ(characterCount("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"), 1u);              // a flag
    EXPECT_EQ(characterCount("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"), 1u);  // a ZWJ sequence
    EXPECT_EQ(characterCount("\xC3\xA9\xC3\xA9\xC3\xA9", 2), 2u);
    EXPECT_EQ(characterCount(std::string(100, 'x'), 10), 10u);
}

}  // namespace
}  // namespace tarvelon::sysext
