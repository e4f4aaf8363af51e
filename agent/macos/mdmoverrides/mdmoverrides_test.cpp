#include "agent/macos/mdmoverrides/mdmoverrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::agent::mdmoverrides {
namespace {

namespace fnd = platform::foundation;
using tarvelon::testing::FailsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fnd::Value service(const char* identifier, bool allowed) {
    fnd::Value entry = fnd::Value::object();
    entry.set("Allowed", allowed);
    entry.set("Identifier", identifier);
    entry.set("IdentifierType", "bundleID");
    return entry;
}

TEST(MdmOverrides, EntriesOfTheFiveApplications) {
    testing::TempRoot root;
    fnd::Value overrides = fnd::Value::object();
    fnd::Value wdav = fnd::Value::object();  // services to their entries: the names are dropped
    wdav.set("kTCCServiceSystemPolicyAllFiles", service("com.microsoft.wdav", true));
    wdav.set("kTCCServiceAccessibility", service("com.microsoft.wdav", false));
    overrides.set("com.microsoft.wdav", wdav);
    fnd::Value app = fnd::Value::array();
    app.asArray().push_back(service("com.tarvelon.app", true));
    app.asArray().push_back(fnd::Value::Data{1, 2, 3});
    overrides.set("com.tarvelon.app", app);
    overrides.set("com.microsoft.dlp.daemon", 7);
    overrides.set("com.example.other", service("com.example.other", true));
    const auto path = root.writeFile("/MDMOverrides.plist", fnd::writePropertyList(overrides));

    auto read = GetEntriesForFile(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(vlib::json::Marshal(*read).value(),
              R"({"data":{"com.microsoft.dlp.daemon":[7],)"
              R"("com.microsoft.wdav":[{"Allowed":true,"Identifier":"com.microsoft.wdav","IdentifierType":"bundleID"},)"
              R"({"Allowed":false,"Identifier":"com.microsoft.wdav","IdentifierType":"bundleID"}],)"
              R"("com.tarvelon.app":[{"Allowed":true,"Identifier":"com.tarvelon.app","IdentifierType":"bundleID"},)"
              R"("AQID"]}})");

    fnd::Value others = fnd::Value::object();
    others.set("com.example.other", service("com.example.other", true));
    root.writeFile("/MDMOverrides.plist", fnd::writePropertyList(others, fnd::PropertyListFormat::xml));
    auto none = GetEntriesForFile(path);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(vlib::json::Marshal(*none).value(), R"({"data":{}})");
}

TEST(MdmOverrides, FailuresKeepTheirCause) {
    testing::TempRoot root;
    auto missing = GetEntriesForFile(root("/missing.plist"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(gostd::ErrorKind::notExist)) << missing.error();

    fnd::Value array = fnd::Value::array();
    array.asArray().push_back("com.tarvelon.app");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"top level is an array", fnd::writePropertyList(array, fnd::PropertyListFormat::xml)},
        {"not a property list", "<plist><dict><key>x"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = root.writeFile("/bad.plist", c.bytes);
        EXPECT_THAT(GetEntriesForFile(path), FailsWith(StartsWith("failed to decode plist: ")));
    }
    const auto folder = root.makeDirectory("/folder.plist");
    EXPECT_THAT(GetEntriesForFile(folder), FailsWith(HasSubstr("failed to read file " + folder + ": ")));
}

}  // namespace
}  // namespace tarvelon::agent::mdmoverrides
