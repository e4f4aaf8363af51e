#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelon::platform::foundation {
namespace {

void putBigEndian(std::string& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A binary property list from its encoded objects (references of `refSize` bytes), the first
// object as root.
std::string binaryList(const std::vector<std::string>& objects, std::size_t refSize = 1) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    for (const auto offset : offsets) putBigEndian(out, offset, 4);
    out += std::string(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(refSize);
    putBigEndian(out, objects.size(), 8);
    putBigEndian(out, 0, 8);
    putBigEndian(out, table, 8);
    return out;
}

std::string ref(std::uint64_t index, std::size_t refSize = 1) {
    std::string out;
    putBigEndian(out, index, refSize);
    return out;
}

// An array of `count` references, the count in the marker when it fits.
std::string arrayOf(const std::vector<std::uint64_t>& refs, std::size_t refSize = 1) {
    std::string out;
    if (refs.size() < 15) {
        out += static_cast<char>(0xA0 | refs.size());
    } else {
        out += "\xAF\x13";
        putBigEndian(out, refs.size(), 8);
    }
    for (const auto r : refs) out += ref(r, refSize);
    return out;
}

std::string failureOf(const std::string& bytes) {
    try {
        parsePropertyList(bytes);
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        const std::string what = error.what();
        return what.starts_with("dataCorrupted: ") ? what.substr(15) : what;
    }
    return "parsed";
}

TEST(PropertyList, ReadsBothFormsAndDetectsThem) {
    Value v = Value::object();
    v.set("n", Value(-5));
    v.set("u", Value(4294967295u));
    v.set("s", Value("x"));
    v.set("d", Value(Value::Data{1, 2, 3}));
    v.set("t", Value(Date{86400}));
    v.set("a", Value(Value::Array{Value(true), Value(2.5)}));
    for (auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
        PropertyListFormat detected{};
        const Value back = parsePropertyList(writePropertyList(v, format), &detected);
        EXPECT_EQ(detected, format);
        EXPECT_EQ(back.find("n")->asInteger(), -5);
        EXPECT_EQ(back.find("u")->asInteger(), 4294967295);
        EXPECT_EQ(back.find("s")->asString(), "x");
        EXPECT_EQ(back.find("d")->asData(), (Value::Data{1, 2, 3}));
        EXPECT_EQ(back.find("t")->asDate(), Date{86400});
        EXPECT_EQ(back.find("a")->asArray().size(), 2u);
    }
}

TEST(PropertyList, DatePrecisionPerForm) {
    const Value v(Date{1.25});
    EXPECT_EQ(parsePropertyList(writePropertyList(v, PropertyListFormat::binary)).asDate(), Date{1.25});
    EXPECT_EQ(parsePropertyList(writePropertyList(v, PropertyListFormat::xml)).asDate(), Date{1});

    // Microseconds survive the binary form, before 2001 too (libplist hands out the fraction
    // without its sign, truncated), and what was read writes the same bytes again.
    for (const double t : {-25.367763, -0.5, -0.000001, -1.0, 0.999999, 0.000001, 757382400.123457, -978307200.75}) {
        const std::string written = writePropertyList(Value(Date{t}), PropertyListFormat::binary);
        const Value back = parsePropertyList(written);
        EXPECT_NEAR(back.asDate().timeIntervalSinceReferenceDate, t, 1e-9) << t;
        EXPECT_EQ(writePropertyList(back, PropertyListFormat::binary), written) << t;
    }
}

TEST(PropertyList, ReadsHandWrittenXML) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.tarvelon.sysext</string>
<key>Count</key><integer>-12</integer><key>On</key><true/></dict></plist>)";
    const Value v = parsePropertyList(xml);
    EXPECT_EQ(v.find("CFBundleIdentifier")->asString(), "com.tarvelon.sysext");
    EXPECT_EQ(v.find("Count")->asInteger(), -12);
    EXPECT_TRUE(v.find("On")->asBool());
}

// A repeated key keeps its first place and its last value in both forms (libplist's XML reader
// already does so; a binary list can name one key twice), so what loads saves and reads back equal.
TEST(PropertyList, ARepeatedKeyKeepsItsLastValue) {
    std::string date = "\x33";
    putBigEndian(date, 0x41C0000000000000, 8);  // 536,870,912 seconds after the reference date
    const std::string binary =
        binaryList({"\xD3\x01\x02\x01\x03\x04\x05", "\x52On", "\x55Other", "\x09", "\x10\x07", date});
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>On</key><true/><key>Other</key><integer>7</integer>
<key>On</key><date>2018-01-05T18:48:32Z</date></dict></plist>)";
    for (const std::string& bytes : {binary, xml}) {
        const Value v = parsePropertyList(bytes);
        ASSERT_EQ(v.asObject().size(), 2U);
        EXPECT_EQ(v.asObject()[0].first, "On");
        EXPECT_EQ(v.asObject()[0].second.asDate().timeIntervalSinceReferenceDate, 536870912.0);
        EXPECT_EQ(v.asObject()[1].first, "Other");
        EXPECT_EQ(v.find("Other")->asInteger(), 7);
        for (const auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
            EXPECT_EQ(parsePropertyList(writePropertyList(v, format)), v);
        }
    }
}

TEST(PropertyList, RejectsWhatIsNotAPropertyList) {
    for (std::string bad :
         {std::string(), std::string("hello"), std::string("{\"a\":1}"), std::string("bplist00\x01\x02", 10)}) {
        EXPECT_THROW(parsePropertyList(bad), DecodingError) << bad;
    }
    EXPECT_THROW(writePropertyList(Value()), EncodingError);
}

TEST(PropertyList, BinaryListsAreCheckedBeforeLibplistReadsThem) {
    // A UTF-16 text holding U+0000, as a value and as a key: libplist would abort the process.
    const std::string utf16Nul("\x61\x00\x00", 3);
    EXPECT_EQ(failureOf(binaryList({utf16Nul})),
              "The given data was not a valid property list. A text holds the character U+0000.");
    EXPECT_EQ(failureOf(binaryList({"\xD1\x01\x02", utf16Nul, "\x10\x01"})),
              "The given data was not a valid property list. A text holds the character U+0000.");
    // In one-byte form libplist would cut the text at the NUL, and two keys could become one.
    EXPECT_EQ(failureOf(binaryList({"\xD2\x01\x02\x03\x03",
                                    std::string("\x53"
                                                "a\0b",
                                                4),
                                    "\x51"
                                    "a",
                                    "\x10\x01"})),
              "The given data was not a valid property list. A text holds the character U+0000.");
    EXPECT_EQ(failureOf(binaryList({std::string("\x53x\0y", 4)})),
              "The given data was not a valid property list. A text holds the character U+0000.");

    // Nesting: 512 arrays read, 513 do not, and 100 000 are refused without exhausting the stack.
    const auto nested = [](std::size_t depth) {
        std::vector<std::string> objects;
        for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back(arrayOf({i + 1}, 4));
        objects.push_back(arrayOf({}, 4));
        return binaryList(objects, 4);
    };
    EXPECT_TRUE(parsePropertyList(nested(512)).isArray());
    EXPECT_EQ(failureOf(nested(513)), "The given data was not a valid property list. Nesting is too deep.");
    EXPECT_EQ(failureOf(nested(100000)), "The given data was not a valid property list. Nesting is too deep.");

    // Shared references: each level doubles what libplist would build (2^60 objects).
    std::vector<std::string> doubling;
    for (std::uint64_t i = 0; i < 60; ++i) doubling.push_back(arrayOf({i + 1, i + 1}));
    doubling.push_back("\x51x");
    EXPECT_EQ(failureOf(binaryList(doubling)),
              "The given data was not a valid property list. Too many objects in the binary property list.");
    // A large text referenced many times.
    std::string big = "\x4F\x12";
    putBigEndian(big, 1 << 20, 4);
    big += std::string(1 << 20, 'x');
    const std::vector<std::uint64_t> many(300, 1);
    EXPECT_EQ(failureOf(binaryList({arrayOf(many), big})),
              "The given data was not a valid property list. Too much text and data in the binary property list.");

    // An object that contains itself, references and offsets outside the list, a bad trailer.
    for (const std::string& bad :
         {binaryList({arrayOf({0})}), binaryList({arrayOf({1})}), binaryList({arrayOf({}, 4)}).replace(8, 1, "\xAF"),
          std::string("bplist00") + std::string(32, '\0')}) {
        EXPECT_THROW(parsePropertyList(bad), DecodingError);
    }
}

// The writers cannot hold U+0000 (libplist takes texts as C strings): the XML reader refuses it as
// the binary reader does, so that whatever loads can be saved again.
TEST(PropertyList, XMLTextsAndKeysHoldingNulAreRefused) {
    const std::string nul(1, '\0');
    const std::string bodies[] = {"<string>a" + nul + "b</string>",
                                  "<string>a&#0;b</string>",
                                  "<string>&#x0;</string>",
                                  "<dict><key>a" + nul + "b</key><true/></dict>",
                                  "<dict><key>a&#0;</key><true/></dict>",
                                  "<array><string>" + nul + "</string></array>"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
        // libplist refuses a character reference to U+0000 itself.
        const std::string failure = failureOf(xml);
        EXPECT_EQ(failure, body.find('&') == std::string::npos
                               ? "The given data was not a valid property list. A text holds the character U+0000."
                               : "The given data was not a valid property list. Invalid XML property list.");
    }
}

TEST(PropertyList, DeeplyNestedXMLIsRefusedBeforeLibplistReadsIt) {
    const auto arrays = [](std::size_t depth) {
        std::string text = "<plist version=\"1.0\">";
        for (std::size_t i = 0; i < depth; ++i) text += "<array>";
        text += "<array/>";
        for (std::size_t i = 0; i < depth; ++i) text += "</array>";
        return text + "</plist>";
    };
    const auto dictionaries = [](std::size_t depth) {
        std::string text = "<plist version=\"1.0\">";
        for (std::size_t i = 0; i < depth; ++i) text += "<dict><key>a</key>";
        text += "<dict />";
        for (std::size_t i = 0; i < depth; ++i) text += "</dict>";
        return text + "</plist>";
    };
    EXPECT_TRUE(parsePropertyList(arrays(511)).isArray());
    EXPECT_TRUE(parsePropertyList(dictionaries(511)).isObject());
    for (const std::string& deep : {arrays(512), dictionaries(512), arrays(200000), dictionaries(200000)}) {
        EXPECT_EQ(failureOf(deep), "The given data was not a valid property list. Nesting is too deep.");
    }
    // Markup in comments, CDATA and texts does not count.
    const std::string quoted = "<plist version=\"1.0\"><array><!-- " + arrays(600) + " --><string><![CDATA[" +
                               arrays(600) + "]]></string><string>&lt;array&gt;</string></array></plist>";
    const Value v = parsePropertyList(quoted);
    ASSERT_EQ(v.asArray().size(), 2u);
    EXPECT_EQ(v.asArray()[0].asString(), arrays(600));
}

TEST(PropertyList, IllFormedUTF8BecomesReplacementCharacters) {
    // Bytes that are not UTF-8, in a binary value and key and in XML, as the JSON writer writes them.
    const Value binary = parsePropertyList(binaryList({"\xD1\x01\x02", "\x52k\xFF",
                                                       "\x53"
                                                       "a\xC3"
                                                       "b"}));
    ASSERT_EQ(binary.asObject().size(), 1u);
    EXPECT_EQ(binary.asObject()[0].first, "k\xEF\xBF\xBD");
    EXPECT_EQ(binary.asObject()[0].second.asString(),
              "a\xEF\xBF\xBD"
              "b");
    const Value xml = parsePropertyList("<plist version=\"1.0\"><string>a\xFF\xC3</string></plist>");
    EXPECT_EQ(xml.asString(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(PropertyList, WritesOnlyWhatReadsBackEqual) {
    // NUL in a text or a key, and unsigned integers above INT64_MAX (libplist writes them signed).
    Value nulKey = Value::object();
    nulKey.set(std::string("a\0b", 3), Value(1));
    const Value refused[] = {Value(std::string("x\0y", 3)), nulKey, Value(Value::Array{Value(9223372036854775808ull)})};
    for (const Value& v : refused) {
        for (auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
            EXPECT_THROW(writePropertyList(v, format), EncodingError);
        }
    }
    // What is written reads back equal, in both forms.
    Value object = Value::object();
    object.set("max", Value(9223372036854775807ll));
    object.set("min", Value(-9223372036854775807ll - 1));
    object.set("text", Value("é, \xF0\x9F\x98\x80 and \"<&>\""));
    object.set("\xC3\xA9", Value(""));
    for (auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
        EXPECT_EQ(parsePropertyList(writePropertyList(object, format)), object);
        // Ill-formed UTF-8 is written as the JSON writer writes it.
        EXPECT_EQ(parsePropertyList(writePropertyList(Value("a\xFF"), format)).asString(), "a\xEF\xBF\xBD");
    }
}

}  // namespace
}  // namespace tarvelon::platform::foundation
