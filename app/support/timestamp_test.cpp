#include "app/support/timestamp.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <regex>

namespace tarvelon::app {
namespace {

TEST(TimestampTest, EnglishMonthAndFixedWidthWhateverTheLanguage) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    std::setlocale(LC_ALL, "");
    // 2026-06-15 12:00:00 UTC: June in every zone.
    const std::string text = timestampText(1781524800);
    ::unsetenv("LC_ALL");
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(std::regex_match(text, std::regex("Jun (14|15|16) \\d\\d:\\d\\d:\\d\\d"))) << text;
    EXPECT_EQ(timestampText(1781524800), text);
}

}  // namespace
}  // namespace tarvelon::app
