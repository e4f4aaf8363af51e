#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

namespace tarvelon::platform::foundation {
namespace {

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

TEST(PropertyList, RejectsWhatIsNotAPropertyList) {
    for (std::string bad :
         {std::string(), std::string("hello"), std::string("{\"a\":1}"), std::string("bplist00\x01\x02", 10)}) {
        EXPECT_THROW(parsePropertyList(bad), DecodingError) << bad;
    }
    EXPECT_THROW(writePropertyList(Value()), EncodingError);
}

}  // namespace
}  // namespace tarvelon::platform::foundation
