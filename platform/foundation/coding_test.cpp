#include "platform/foundation/coding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"

namespace tarvelon::platform::foundation {
namespace {

struct Sample {
    std::string name;
    std::int32_t count = 0;
    std::uint64_t size = 0;
    bool flag = false;
    double ratio = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::uint64_t interval = 60;  // defaulted
    Date when;

    static constexpr auto codingFields() {
        return std::tuple{
            field("name", &Sample::name), field("count", &Sample::count),           field("size", &Sample::size),
            field("flag", &Sample::flag), field("ratio", &Sample::ratio),           field("note", &Sample::note),
            field("tags", &Sample::tags), defaulted("interval", &Sample::interval), field("when", &Sample::when)};
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

// A one-key enumeration, as the system writes cases with values.
struct Attempt {
    enum class Case { failed, completed } kase = Case::completed;
    std::string message;
    friend bool operator==(const Attempt&, const Attempt&) = default;
};

}  // namespace

template <>
struct Codable<Attempt> {
    static Attempt decode(const Decoder& d) {
        const auto keyed = d.keyed();
        const auto kase = keyed.oneKeyCase({"failed", "completed"});
        if (kase == "failed")
            return {Attempt::Case::failed, keyed.nested("failed").keyed().decode<std::string>("message")};
        keyed.nested("completed").keyed();
        return {Attempt::Case::completed, {}};
    }
    static Value encode(const Attempt& a) {
        if (a.kase == Attempt::Case::completed) return oneKeyValue("completed");
        KeyedEncoder e;
        e.encode("message", a.message);
        return oneKeyValue("failed", std::move(e).finish());
    }
};

namespace {

const char* kSampleJSON =
    R"({"name":"a/b","count":-3,"size":7,"flag":true,"ratio":0.25,"tags":["x"],"when":12.5,"unknown":{"deep":[1]}})";

DecodingError decodeFailure(const std::string& json) {
    try {
        decodeJSON<Sample>(json);
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded: " << json;
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "");
}

std::string withMember(const std::string& member, const std::string& value) {
    Value tree = parseJSON(kSampleJSON);
    Value replaced = Value::object();
    bool found = false;
    for (auto& [k, v] : tree.asObject()) {
        if (k == member) {
            found = true;
            if (value != "<absent>") replaced.set(k, parseJSON(value));
        } else {
            replaced.set(k, v);
        }
    }
    if (!found && value != "<absent>") replaced.set(member, parseJSON(value));
    return writeJSON(replaced);
}

TEST(KeyedCoding, DecodesFieldsAndIgnoresUnknownKeys) {
    const Sample s = decodeJSON<Sample>(kSampleJSON);
    EXPECT_EQ(s.name, "a/b");
    EXPECT_EQ(s.count, -3);
    EXPECT_EQ(s.size, 7u);
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.ratio, 0.25);
    EXPECT_FALSE(s.note.has_value());
    EXPECT_EQ(s.interval, 60u);
    EXPECT_EQ(s.when, Date{12.5});
}

TEST(KeyedCoding, StrictTypesAndRequiredKeys) {
    struct Case {
        std::string member, value;
        DecodingError::Kind kind;
    };
    const Case cases[] = {
        {"name", "<absent>", DecodingError::Kind::keyNotFound},
        {"name", "null", DecodingError::Kind::valueNotFound},
        {"name", "5", DecodingError::Kind::typeMismatch},
        {"count", "\"5\"", DecodingError::Kind::typeMismatch},        // a string is not an integer
        {"count", "true", DecodingError::Kind::typeMismatch},         // a boolean is not a number
        {"count", "2147483648", DecodingError::Kind::dataCorrupted},  // 32-bit range
        {"count", "1.5", DecodingError::Kind::dataCorrupted},
        {"size", "-1", DecodingError::Kind::dataCorrupted},  // unsigned rejects negatives
        {"flag", "1", DecodingError::Kind::typeMismatch},    // a number is not a boolean
        {"ratio", "\"0.5\"", DecodingError::Kind::typeMismatch},
        {"tags", "[1]", DecodingError::Kind::typeMismatch},
        {"interval", "null", DecodingError::Kind::valueNotFound},  // defaulted: present null fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member + "=" + c.value);
        const auto e = decodeFailure(withMember(c.member, c.value));
        EXPECT_EQ(e.kind(), c.kind) << c.member << "=" << c.value << ": " << e.what();
        const std::string first = e.codingPath().empty() ? "" : e.codingPath().front();
        EXPECT_EQ(first, c.kind == DecodingError::Kind::keyNotFound ? "" : c.member) << e.what();
    }
    // Keys are case-sensitive: "Name" does not stand in for "name".
    Value tree = parseJSON(withMember("name", "<absent>"));
    tree.set("Name", Value("x"));
    EXPECT_EQ(decodeFailure(writeJSON(tree)).kind(), DecodingError::Kind::keyNotFound);
}

TEST(KeyedCoding, OptionalsAndIntegralRealsAndPaths) {
    EXPECT_FALSE(decodeJSON<Sample>(withMember("note", "null")).note.has_value());
    EXPECT_EQ(decodeJSON<Sample>(withMember("note", "\"n\"")).note, "n");
    EXPECT_EQ(decodeJSON<Sample>(withMember("count", "4.0")).count, 4);
    EXPECT_EQ(decodeJSON<Sample>(withMember("interval", "5")).interval, 5u);
    const auto e = decodeFailure(withMember("tags", "[\"a\", 2]"));
    EXPECT_EQ(e.codingPath(), (CodingPath{"tags", "Index 1"}));
}

TEST(KeyedCoding, EncodesInDeclaredOrderLeavingAbsentOptionalsOut) {
    Sample s;
    s.name = "x";
    s.when = Date{1.5};
    EXPECT_EQ(encodeJSON(s),
              R"({"name":"x","count":0,"size":0,"flag":false,"ratio":0,"tags":[],"interval":60,"when":1.5})");
    s.note = "n";
    EXPECT_NE(encodeJSON(s).find(R"("ratio":0,"note":"n","tags")"), std::string::npos);
}

TEST(KeyedCoding, OneKeyEnumerationForm) {
    EXPECT_EQ(decodeJSON<Attempt>(R"({"completed":{}})"), Attempt{});
    // A key naming no case beside one case is ignored.
    EXPECT_EQ(decodeJSON<Attempt>(R"({"completed":{},"other":1})"), Attempt{});
    EXPECT_EQ(decodeJSON<Attempt>(R"({"failed":{"message":"m"}})"), (Attempt{Attempt::Case::failed, "m"}));
    for (const char* json : {R"({})", R"({"failed":{"message":"m"},"completed":{}})", R"({"other":{}})"}) {
        SCOPED_TRACE(json);
        EXPECT_THAT([&] { decodeJSON<Attempt>(json); },
                    testing::ThrowsDecodingError(DecodingError::Kind::typeMismatch,
                                                 "Invalid number of keys found, expected one."));
    }
    EXPECT_EQ(encodeJSON(Attempt{Attempt::Case::failed, "m"}), R"({"failed":{"message":"m"}})");
    EXPECT_EQ(encodeJSON(Attempt{}), R"({"completed":{}})");
}

TEST(KeyedCoding, EnumerationsReadFromTheirText) {
    enum class Colour { red, dark };
    const auto byPairs = [](const Decoder& d) {
        return decodeRawValue<Colour>(d, "Colour", {{"red", Colour::red}, {"dark red", Colour::dark}});
    };
    const auto byTextOf = [](const Decoder& d) {
        return decodeRawValue(d, "Colour", {Colour::red, Colour::dark},
                              [](Colour c) { return c == Colour::red ? "red" : "dark red"; });
    };
    using Decode = Colour (*)(const Decoder&);
    for (const Decode decode : {Decode(byPairs), Decode(byTextOf)}) {
        const Value tree = parseJSON(R"({"a":"dark red","b":"Red","c":1})");
        const Decoder root(tree);
        EXPECT_EQ(decode(root.keyed().nested("a")), Colour::dark);
        // "Red" is no case, and a number is not a case's text.
        EXPECT_THAT([&] { decode(root.keyed().nested("b")); },
                    testing::ThrowsDecodingErrorAt(DecodingError::Kind::dataCorrupted, {"b"},
                                                   "Cannot initialize Colour from invalid String value Red"));
        EXPECT_THAT([&] { decode(root.keyed().nested("c")); },
                    testing::ThrowsDecodingError(DecodingError::Kind::typeMismatch));
    }
}

TEST(KeyedCoding, RoundTripsThroughJSONAndBothPropertyListForms) {
    Sample s = decodeJSON<Sample>(kSampleJSON);
    s.note = "é and /";
    s.count = -2147483647 - 1;
    s.size = 9007199254740993ull;
    s.when = Date{757382400.123456789};
    EXPECT_EQ(decodeJSON<Sample>(encodeJSON(s)), s);
    s.when = Date{757382400};  // XML property lists keep whole seconds
    for (auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
        EXPECT_EQ(decodePropertyList<Sample>(encodePropertyList(s, format)), s);
    }
}

TEST(KeyedCoding, OptionsReachNestedDecodings) {
    struct Inner {
        static bool sawOption(const Decoder& d) {
            const Value* v = d.option("allowLegacy");
            return v != nullptr && v->kind() == Value::Kind::boolean && v->asBool();
        }
    };
    const Value tree = parseJSON(R"({"a":{"b":1}})");
    DecodingOptions options{{"allowLegacy", Value(true)}};
    const Decoder top(tree, &options);
    EXPECT_TRUE(Inner::sawOption(top.keyed().nested("a").keyed().nested("b")));
    EXPECT_FALSE(Inner::sawOption(Decoder(tree)));
}

}  // namespace
}  // namespace tarvelon::platform::foundation
