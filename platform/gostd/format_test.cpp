#include "platform/gostd/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/gostd/duration.h"
#include "platform/gostd/quote.h"

namespace tarvelon::platform::gostd {
namespace {

using namespace std::chrono_literals;

struct Stars {
    std::string String() const { return "***"; }
};

struct Subject {
    std::string commonName;
    int serial = 0;
    std::string goFormat(bool withFieldNames) const {
        return withFieldNames ? Sprintf("{CommonName:%s Serial:%d}", commonName, serial)
                              : Sprintf("{%s %d}", commonName, serial);
    }
};

struct Case {
    std::string got;
    std::string want;
};

void expectAll(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(GoDuration, MatchesGosDurationString) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1100ns, "1.1µs"},
        {1us, "1µs"},
        {2200us, "2.2ms"},
        {500ms, "500ms"},
        {1500ms, "1.5s"},
        {2min + 13s, "2m13s"},
        {5min, "5m0s"},
        {15min, "15m0s"},
        {1h, "1h0m0s"},
        {1h + 2min + 3004ms, "1h2m3.004s"},
        {100h, "100h0m0s"},
        {-3s, "-3s"},
        {-1500us, "-1.5ms"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(formatDuration(duration), text) << duration.count();
}

TEST(GoQuote, MatchesStrconvQuote) {
    expectAll({
        {Quote("abc"), R"("abc")"},
        {Quote("\a\b\f\r\n\t\v"), R"("\a\b\f\r\n\t\v")"},
        {Quote("say \"hi\" \\ there"), R"("say \"hi\" \\ there")"},
        {Quote("abc\xff"
               "def"),
         R"("abc\xffdef")"},
        {Quote("\x04\x7f"), R"("\x04\x7f")"},
        {Quote("\u263a"), "\"\u263a\""},
        {QuoteToASCII("\u263a"), R"("\u263a")"},
        {Quote("!\u00a0!\u2000!\u3000!"), R"("!\u00a0!\u2000!\u3000!")"},
        {Quote("\u00ad"), R"("\u00ad")"},
        {Quote("\U0010ffff"), R"("\U0010ffff")"},
        {QuoteToASCII("\U0001F600"), R"("\U0001f600")"},
        {Quote("\U0001F600"), "\"\U0001F600\""},
        {Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // an encoded surrogate is three bad bytes
        {Quote("\xc0\x80"), R"("\xc0\x80")"},          // overlong
        {Quote("\xe2\x82"), R"("\xe2\x82")"},          // cut short
        {Quote(std::string("a\0b", 3)), R"("a\x00b")"},
        {QuoteRune('x'), "'x'"},
        {QuoteRune('\''), R"('\'')"},
        {QuoteRune('\n'), R"('\n')"},
        {QuoteRuneToASCII(0x263a), R"('\u263a')"},
    });
    EXPECT_TRUE(CanBackquote("abc\tdef"));
    EXPECT_FALSE(CanBackquote("a`b"));
    EXPECT_FALSE(CanBackquote("a\nb"));
    EXPECT_FALSE(CanBackquote("\xff"));
}

TEST(GoFormat, IntegersAndBooleans) {
    expectAll({
        {Sprintf("%d", 12345), "12345"},
        {Sprintf("%v", -1), "-1"},
        {Sprintf("%5d|%-5d|", 12, 12), "   12|12   |"},
        {Sprintf("%05d", -12), "-0012"},
        {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
        {Sprintf("%x", -255), "-ff"},
        {Sprintf("%o %#o %O %b", 8, 8, 8, 5), "10 010 0o10 101"},
        {Sprintf("%+d % d", 5, 5), "+5  5"},
        {Sprintf("%.3d|%.0d|", 7, 0), "007||"},
        {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Sprintf("%c%c", 'A', static_cast<char32_t>(0x263a)), "A\u263a"},
        {Sprintf("%q", 'x'), "'x'"},
        {Sprintf("%U %#U", static_cast<char32_t>(0x1F600), 'x'), "U+1F600 U+0078 'x'"},
        {Sprintf("%t %v", true, false), "true false"},
        {Sprintf("%%d"), "%d"},
    });
}

TEST(GoFormat, Texts) {
    expectAll({
        {Sprintf("%s|%v", "abc", std::string("def")), "abc|def"},
        {Sprintf("%q", "abc"), R"("abc")"},
        {Sprintf("%q", "tab\there"), R"("tab\there")"},
        {Sprintf("%+q", "\u263a"), R"("\u263a")"},
        {Sprintf("%#q|%#q", "abc", "a`b"), "`abc`|\"a`b\""},
        {Sprintf("%#v", "abc"), R"("abc")"},
        {Sprintf("%x|% x|%#x|%X", "xyz", "xyz", "xyz", "xyz"), "78797a|78 79 7a|0x78797a|78797A"},
        {Sprintf("%.2s", "\u65e5\u672c\u8a9e"), "\u65e5\u672c"},
        {Sprintf("%5s|%-5s|", "abc", "abc"), "  abc|abc  |"},
        {Sprintf("%4s|", "\u263a"), "   \u263a|"},
        {Sprintf("%s", std::string_view("view")), "view"},
    });
}

TEST(GoFormat, FloatingPoint) {
    expectAll({
        {Sprintf("%v", 1.0), "1"},
        {Sprintf("%v", 1e6), "1e+06"},
        {Sprintf("%v", 123456.0), "123456"},
        {Sprintf("%v", 1234567.0), "1.234567e+06"},
        {Sprintf("%v", 0.1), "0.1"},
        {Sprintf("%v", 0.0001), "0.0001"},
        {Sprintf("%v", 1e-5), "1e-05"},
        {Sprintf("%v", 0.1f), "0.1"},
        {Sprintf("%v", -0.0), "-0"},
        {Sprintf("%v", 1e21), "1e+21"},
        {Sprintf("%f", 1.0), "1.000000"},
        {Sprintf("%.2f|%6.2f|%-7.1f|", 3.14159, 3.14159, 2.5), "3.14|  3.14|2.5    |"},
        {Sprintf("%e|%E", 1234.5678, 1234.5678), "1.234568e+03|1.234568E+03"},
        {Sprintf("%g|%.3g|%.3g|%G", 1234.5678, 1234.5678, 100.0, 1e-7), "1234.5678|1.23e+03|100|1E-07"},
        {Sprintf("%+.2f|%08.2f|% .1f", 1.0, -1.0, 2.0), "+1.00|-0001.00| 2.0"},
        {Sprintf("%v|%v|%v", std::nan(""), HUGE_VAL, -HUGE_VAL), "NaN|+Inf|-Inf"},
        {Sprintf("%5.1f|%+f|%+v|%05v", std::nan(""), std::nan(""), std::nan(""), HUGE_VAL), "  NaN|+NaN|NaN| +Inf"},
        {Sprintf("%.1f", 0.25), "0.2"},
        {Sprintf("%.1f", 0.35), "0.3"},
    });
}

TEST(GoFormat, ErrorsStringersRecordsAndDurations) {
    const Error boom("boom");
    const std::optional<Error> none;
    const std::optional<Error> some = Error("some");
    expectAll({
        {Sprintf("%v|%s|%q|%w", boom, boom, boom, boom), R"(boom|boom|"boom"|boom)"},
        {Sprintf("%v|%s", none, some), "<nil>|some"},
        {Sprintf("%s", none), "%!s(<nil>)"},
        {Sprintf("%v|%s|%q", Stars{}, Stars{}, Stars{}), R"(***|***|"***")"},
        {Sprintf("%v|%+v", Subject{"host", 7}, Subject{"host", 7}), "{host 7}|{CommonName:host Serial:7}"},
        {Sprintf("%v|%d|%s", 90s, 90s, 1500ms), "1m30s|90000000000|1.5s"},
        {Sprintf("%T %T %T %T %T", "s", 1, 1.5, true, std::int64_t{2}), "string int float64 bool int64"},
    });
}

TEST(GoFormat, MistakesPrintAsGoPrintsThem) {
    expectAll({
        {Sprintf("%d", "hi"), "%!d(string=hi)"},
        {Sprintf("%s", 3), "%!s(int=3)"},
        {Sprintf("%z", 1.5), "%!z(float64=1.5)"},
        {Sprintf("%w", "text"), "%!w(string=text)"},
        {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
        {Sprintf("%d", 1, 2, "x"), "1%!(EXTRA int=2, string=x)"},
        {Sprintf("trailing %"), "trailing %!(NOVERB)"},
        {Sprintf("%5%"), "%"},
        {Sprintf("%t", 1), "%!t(int=1)"},
    });
}

TEST(GoFormat, SprintSpacesOnlyBetweenNonStrings) {
    const Error boom("boom");
    expectAll({
        {Sprint("a", "b"), "ab"},
        {Sprint(1, 2), "1 2"},
        {Sprint("a", 1, 2, "b"), "a1 2b"},
        {Sprint(1, "a", 2), "1a2"},
        {Sprint(boom, boom), "boom boom"},
        {Sprint("unable: ", boom), "unable: boom"},
        {Sprint(boom), "boom"},
        {Sprint(), ""},
        {Sprint(1.5, true), "1.5 true"},
    });
}

}  // namespace
}  // namespace tarvelon::platform::gostd
