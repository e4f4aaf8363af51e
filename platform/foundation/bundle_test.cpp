#include "platform/foundation/bundle.h"

#include <gtest/gtest.h>

#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::foundation {
namespace {

Value info(std::initializer_list<std::pair<const char*, Value>> members) {
    Value v = Value::object();
    for (const auto& [key, value] : members) v.set(key, value);
    return v;
}

TEST(Bundle, ReadsInfoPlistInEitherForm) {
    testing::TempRoot root;
    Value network = Value::object();
    network.set("NEMachServiceName", Value("TEAM.com.tarvelon.sysext.xpc"));
    const Value document = info({{"CFBundleIdentifier", Value("com.tarvelon.sysext")},
                                 {"CFBundleExecutable", Value("com.tarvelon.sysext")},
                                 {"NetworkExtension", network}});
    for (auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
        root.writeFile("/b.systemextension/Contents/Info.plist", writePropertyList(document, format));
        const Bundle bundle(root("/b.systemextension/"));
        EXPECT_EQ(bundle.bundlePath(), root("/b.systemextension"));
        EXPECT_EQ(bundle.bundleIdentifier(), "com.tarvelon.sysext");
        EXPECT_EQ(bundle.executablePath(), root("/b.systemextension/Contents/MacOS/com.tarvelon.sysext"));
        const Value* extension = bundle.objectForInfoDictionaryKey("NetworkExtension");
        ASSERT_NE(extension, nullptr);
        EXPECT_EQ(*extension->find("NEMachServiceName"), Value("TEAM.com.tarvelon.sysext.xpc"));
        EXPECT_EQ(bundle.bundleURL().absoluteString(), "file://" + root("/b.systemextension/"));
    }
}

TEST(Bundle, MissingOrCorruptInfoPlistAnswersNoKeys) {
    testing::TempRoot root;
    root.writeFile("/corrupt.app/Contents/Info.plist", "not a property list");
    root.writeFile("/array.app/Contents/Info.plist", writePropertyList(Value(Value::Array{Value(1)})));
    for (const char* path : {"/missing.app", "/corrupt.app", "/array.app"}) {
        const Bundle bundle(root(path));
        EXPECT_EQ(bundle.infoDictionary(), Value::object()) << path;
        EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt) << path;
        EXPECT_EQ(bundle.executablePath(), std::nullopt) << path;
    }
}

TEST(Bundle, ExecutableNameMustStayInsideTheMacOSFolder) {
    testing::TempRoot root;
    for (const char* name : {"../../../bin/sh", "a/b", "..", ""}) {
        root.writeFile("/x.app/Contents/Info.plist", writePropertyList(info({{"CFBundleExecutable", Value(name)}})));
        EXPECT_EQ(Bundle(root("/x.app")).executablePath(), std::nullopt) << name;
    }
    root.writeFile("/x.app/Contents/Info.plist", writePropertyList(info({{"CFBundleExecutable", Value(7)}})));
    EXPECT_EQ(Bundle(root("/x.app")).executablePath(), std::nullopt);
}

TEST(Bundle, ShortVersionIsTextOnly) {
    testing::TempRoot root;
    const struct {
        const char* name;
        std::optional<Value> value;
        std::optional<std::string> expected;
    } rows[] = {
        {"text", Value("1.2.3"), "1.2.3"}, {"number", Value(3), std::nullopt}, {"absent", std::nullopt, std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Value document = Value::object();
        if (row.value) document.set("CFBundleShortVersionString", *row.value);
        root.writeFile("/v.app/Contents/Info.plist", writePropertyList(document));
        EXPECT_EQ(Bundle(root("/v.app")).shortVersion(), row.expected);
    }
}

TEST(Bundle, BundleOfAnExecutable) {
    EXPECT_EQ(Bundle::forExecutable("/Applications/Tarvelon.app/Contents/MacOS/Tarvelon").bundlePath(),
              "/Applications/Tarvelon.app");
    EXPECT_EQ(Bundle::forExecutable("/usr/local/bin/tool").bundlePath(), "/usr/local/bin");
    EXPECT_EQ(Bundle::forExecutable("/x/MacOS/tool").bundlePath(), "/x/MacOS");
    // The test program is no bundle: its main bundle is its folder.
    EXPECT_FALSE(Bundle::main().bundlePath().empty());
    EXPECT_EQ(Bundle::main().bundleIdentifier(), std::nullopt);
}

}  // namespace
}  // namespace tarvelon::platform::foundation
