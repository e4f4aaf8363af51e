#include "vlib/file/json/encoding.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>

namespace tarvelon::vlib::json {
namespace {

struct Inner {
    std::string Name;
    std::int64_t Count = 0;
    static constexpr auto jsonFields() { return fields(&Inner::Name, "name", &Inner::Count, "count,omitempty"); }
};

struct Base {
    std::int64_t ID = 0;
    std::string Path;
    static constexpr auto jsonFields() { return fields(&Base::ID, "id,omitempty", &Base::Path, "path"); }
};

struct Sample : Base {
    std::string Text;
    bool Flag = false;
    double Ratio = 0;
    float Utilization = 0;
    std::uint64_t Big = 0;
    std::int32_t Small = 0;
    std::vector<std::string> List;
    std::optional<std::vector<std::int64_t>> Maybe;
    std::map<std::string, std::int64_t> Metrics;
    std::optional<Inner> Child;
    std::vector<Inner> Children;
    RawMessage Params;
    Value Any;
    gostd::Time When;
    std::string Secret;  // not listed: never coded

    static constexpr auto jsonFields() {
        return fields(embed<Base>(),                                                                 //
                      &Sample::Text, "text",                                                         //
                      &Sample::Flag, "flag,omitempty",                                               //
                      &Sample::Ratio, "ratio",                                                       //
                      &Sample::Utilization, "utilization",                                           //
                      &Sample::Big, "big,omitempty",                                                 //
                      &Sample::Small, "small,omitempty",                                             //
                      &Sample::List, "list",                                                         //
                      &Sample::Maybe, "maybe",                                                       //
                      &Sample::Metrics, "metrics,omitempty",                                         //
                      &Sample::Child, "child,omitempty",                                             //
                      &Sample::Children, "children,omitempty", &Sample::Params, "params,omitempty",  //
                      &Sample::Any, "any,omitempty",                                                 //
                      &Sample::When, "when");
    }
};

class JSONEncoding : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(JSONEncoding, WritesRecordsAsGoDoes) {
    Sample s;
    s.Path = "/Library/Application Support/Tarvelon";
    s.Text = "<a href=\"x\">&amp;</a>\t\n\x01\x7f \xe2\x80\xa8 \xff caf\xc3\xa9";
    s.Ratio = 0.5;
    s.Utilization = 0.1f;
    s.Metrics = {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}};
    s.Child = Inner{"c", 0};
    s.Params.bytes = "{ \"b\" : [1, 2.50, \"<x>\"] }";
    s.Any = Value::parse(R"({"z": 1, "a": [true, null, 1.5]})");
    s.When = gostd::Time::fromUnix(1797363150, 123456000).inUTC();
    EXPECT_EQ(Marshal(s).value(),
              R"({"path":"/Library/Application Support/Tarvelon",)"
              R"("text":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\t\n\u0001)"
              "\x7f"
              R"( \u2028 \ufffd café",)"
              R"("ratio":0.5,"utilization":0.1,"list":[],"maybe":null,"metrics":{"Beta":3,"alpha":2,"zeta":1},)"
              R"("child":{"name":"c"},"params":{"b":[1,2.50,"\u003cx\u003e"]},"any":{"a":[true,null,1.5],"z":1},)"
              R"("when":"2026-12-15T19:32:30.123456Z"})");
}

TEST_F(JSONEncoding, IndentsWithTabsWithoutAFinalLineFeed) {
    Sample s;
    s.ID = 7;
    s.List = {"a", "b"};
    s.Maybe = std::vector<std::int64_t>{};
    s.Children = {Inner{"x", 2}};
    s.Params.bytes = R"({"k":[1,{}],"e":[]})";
    EXPECT_EQ(MarshalIndent(s, "", "\t").value(),
              "{\n"
              "\t\"id\": 7,\n"
              "\t\"path\": \"\",\n"
              "\t\"text\": \"\",\n"
              "\t\"ratio\": 0,\n"
              "\t\"utilization\": 0,\n"
              "\t\"list\": [\n"
              "\t\t\"a\",\n"
              "\t\t\"b\"\n"
              "\t],\n"
              "\t\"maybe\": [],\n"
              "\t\"children\": [\n"
              "\t\t{\n"
              "\t\t\t\"name\": \"x\",\n"
              "\t\t\t\"count\": 2\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"params\": {\n"
              "\t\t\"k\": [\n"
              "\t\t\t1,\n"
              "\t\t\t{}\n"
              "\t\t],\n"
              "\t\t\"e\": []\n"
              "\t},\n"
              "\t\"when\": \"0001-01-01T00:00:00Z\"\n"
              "}");
    EXPECT_EQ(MarshalIndent(std::map<std::string, int>{}, "", "\t").value(), "{}");
}

TEST_F(JSONEncoding, NumbersInGoForm) {
    const std::pair<double, std::string> doubles[] = {
        {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1e-7, "1e-7"},       {0.000001, "0.000001"}, {100, "100"},
        {-0.0, "-0"},    {1.5e300, "1.5e+300"},           {123.456, "123.456"},
    };
    for (const auto& [value, text] : doubles) EXPECT_EQ(Marshal(value).value(), text);
    EXPECT_EQ(Marshal(3.14f).value(), "3.14");
    EXPECT_EQ(Marshal(std::numeric_limits<std::uint64_t>::max()).value(), "18446744073709551615");
    EXPECT_EQ(Marshal(std::numeric_limits<std::int64_t>::min()).value(), "-9223372036854775808");

    EXPECT_EQ(Marshal(std::nan("")).error().text(), "json: unsupported value: NaN");
    EXPECT_EQ(Marshal(-HUGE_VAL).error().text(), "json: unsupported value: -Inf");
    EXPECT_EQ(Marshal(RawMessage{"{bad"}).error().text(),
              "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' looking for "
              "beginning of object key string");
}

TEST_F(JSONEncoding, DecodingFillsPresentKeysAndIgnoresTheRest) {
    Sample s;
    s.Text = "kept";
    s.Ratio = 9;
    s.Metrics = {{"old", 1}};
    s.List = {"replaced"};
    s.Maybe = std::vector<std::int64_t>{1};
    ASSERT_TRUE(Unmarshal(R"({"id": 5, "PATH": "/x", "ratio": null, "unknown": {"deep": [1, {"a": 2}]},
        "list": ["a\u00e9\ud83d\ude00\ud800", "b\/c"], "maybe": null, "metrics": {"new": 2},
        "child": {"name": "n", "count": 3}, "params": [1,  2 ], "any": {"x": [1, -2, 1.5, 18446744073709551615]},
        "utilization": 0.25, "big": 18446744073709551615, "when": "2026-12-15T20:32:30.5+01:00"})",
                          s));
    EXPECT_EQ(s.ID, 5);
    EXPECT_EQ(s.Path, "/x");  // a key differing in case only still matches
    EXPECT_EQ(s.Text, "kept");
    EXPECT_EQ(s.Ratio, 9);  // null leaves a plain field alone
    EXPECT_EQ(s.List, (std::vector<std::string>{"a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "b/c"}));
    EXPECT_FALSE(s.Maybe);
    EXPECT_EQ(s.Metrics, (std::map<std::string, std::int64_t>{{"old", 1}, {"new", 2}}));
    EXPECT_EQ(s.Child->Count, 3);
    EXPECT_EQ(s.Params.bytes, "[1,  2 ]");
    EXPECT_EQ(s.Any.dump(), R"({"x":[1,-2,1.5,18446744073709551615]})");
    EXPECT_EQ(s.Utilization, 0.25f);
    EXPECT_EQ(s.Big, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.When.unixSeconds, 1797363150);
    EXPECT_EQ(s.When.nanoseconds, 500000000);
}

TEST_F(JSONEncoding, InvalidDocumentsChangeNothingAndFailWithGoTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {R"({"path": "/x", "id": 1)", "unexpected end of JSON input"},
        {R"({"path": "/x)", "unexpected end of JSON input"},
        {R"({"id": tru)", "unexpected end of JSON input"},
        {R"({"id": 1,})", "invalid character '}' looking for beginning of object key string"},
        {R"({"id" 1})", "invalid character '1' after object key"},
        {R"({"id": 1 "path": ""})", "invalid character '\"' after object key:value pair"},
        {R"([1 2])", "invalid character '2' after array element"},
        {R"({"id": 1} x)", "invalid character 'x' after top-level value"},
        {R"({"id": 01})", "invalid character '1' after object key:value pair"},
        {R"({"id": -x})", "invalid character 'x' in numeric literal"},
        {R"({"id": 1.e2})", "invalid character 'e' after decimal point in numeric literal"},
        {R"({"id": 1e+})", "invalid character '}' in exponent of numeric literal"},
        {R"({"id": nul})", "invalid character '}' in literal null (expecting 'l')"},
        {"{\"path\": \"a\nb\"}", "invalid character '\\n' in string literal"},
        {R"({"path": "\x"})", "invalid character 'x' in string escape code"},
        {R"({"path": "\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
        {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
        {std::string(10001, '['), "invalid character '[' exceeded max depth"},
    };
    for (const auto& [document, text] : cases) {
        Sample s;
        s.Path = "unchanged";
        auto decoded = Unmarshal(document, s);
        ASSERT_FALSE(decoded) << document;
        EXPECT_EQ(decoded.error().text(), text) << document;
        EXPECT_EQ(s.Path, "unchanged");
        EXPECT_EQ(s.ID, 0);
    }
    Value deep;
    EXPECT_TRUE(Unmarshal(std::string(5000, '[') + std::string(5000, ']'), deep));
}

TEST_F(JSONEncoding, MismatchedTypesNameTheFieldAndTheRestIsFilled) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id": "7", "path": "/y"})", "json: cannot unmarshal string into Go struct field Sample.id of type int64"},
        {R"({"child": {"count": 1.5}, "path": "/y"})",
         "json: cannot unmarshal number 1.5 into Go struct field Inner.child.count of type int64"},
        {R"({"small": 3000000000, "path": "/y"})",
         "json: cannot unmarshal number 3000000000 into Go struct field Sample.small of type int"},
        {R"({"list": {"a": 1}, "path": "/y"})",
         "json: cannot unmarshal object into Go struct field Sample.list of type []string"},
        {R"({"children": [{"name": 5}], "path": "/y"})",
         "json: cannot unmarshal number into Go struct field Inner.children.name of type string"},
        {R"({"big": -1, "path": "/y", "flag": "yes"})",
         "json: cannot unmarshal number -1 into Go struct field Sample.big of type uint64"},
    };
    for (const auto& [document, text] : cases) {
        Sample s;
        auto decoded = Unmarshal(document, s);
        ASSERT_FALSE(decoded) << document;
        EXPECT_EQ(decoded.error().text(), text);
        EXPECT_EQ(s.Path, "/y") << document;
    }
    Sample s;
    EXPECT_EQ(Unmarshal("[1]", s).error().text(), "json: cannot unmarshal array into Go value of type Sample");

    // A time that does not parse ends the decoding with the parser's text.
    EXPECT_EQ(Unmarshal(R"({"when": "2026-13-01T00:00:00Z"})", s).error().text(),
              R"(parsing time "2026-13-01T00:00:00Z": month out of range)");
    EXPECT_EQ(Unmarshal(R"({"when": "yesterday"})", s).error().text(),
              R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")");
    EXPECT_EQ(Unmarshal(R"({"when": 5})", s).error().text(), "Time.UnmarshalJSON: input is not a JSON string");
}

TEST_F(JSONEncoding, DescribesRecordsWithTheirKeys) {
    Sample s;
    s.Path = "/p";
    s.Ratio = NAN;
    s.Children = {Inner{"x", 1}};
    EXPECT_EQ(describe(Value("bad \xff")), "\"bad \xef\xbf\xbd\"");
    EXPECT_EQ(describe(s),
              "{id:0 path:/p text: flag:false ratio:NaN utilization:0 big:0 small:0 list:[] maybe:<nil> metrics:map[] "
              "child:<nil> children:[{name:x count:1}] params: any:null when:0001-01-01T00:00:00Z}");
}

}  // namespace
}  // namespace tarvelon::vlib::json
