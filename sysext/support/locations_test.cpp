#include "sysext/support/locations.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;

std::string infoPlist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
}

TEST(Locations, BundleKeys) {
    testing::TempRoot root;
    root.writeFile("/a.systemextension/Contents/Info.plist",
                   infoPlist("<key>CFBundleShortVersionString</key><string>1.4.2</string>"
                             "<key>NetworkExtension</key><dict><key>NEMachServiceName</key>"
                             "<string>TEAM.com.tarvelon.sysext</string></dict>"));
    root.writeFile("/b.systemextension/Contents/Info.plist",
                   infoPlist("<key>CFBundleShortVersionString</key><integer>1</integer>"
                             "<key>NetworkExtension</key><string>x</string>"));
    root.writeFile("/c.systemextension/Contents/Info.plist",
                   infoPlist("<key>NetworkExtension</key><dict><key>Other</key><string>x</string></dict>"));
    const fnd::Bundle a(root("/a.systemextension"));
    const fnd::Bundle b(root("/b.systemextension"));
    const fnd::Bundle c(root("/c.systemextension"));
    EXPECT_EQ(a.shortVersion(), "1.4.2");
    EXPECT_EQ(machServiceName(a), "TEAM.com.tarvelon.sysext");
    EXPECT_EQ(b.shortVersion(), std::nullopt);
    EXPECT_EQ(machServiceName(b), std::nullopt);
    EXPECT_EQ(c.shortVersion(), std::nullopt);
    EXPECT_EQ(machServiceName(c), std::nullopt);
}

TEST(Locations, SupportDirectoryAndInstalledApplication) {
    testing::TempRoot root;
    EXPECT_EQ(supportDirectory().path(), root("/Library/Application Support/Tarvelon"));
    EXPECT_EQ(installedAppBundle(), std::nullopt);
    root.writeFile("/Applications/Tarvelon.app/Contents/Info.plist",
                   infoPlist("<key>CFBundleIdentifier</key><string>com.tarvelon.Tarvelon</string>"));
    const auto bundle = installedAppBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), root("/Applications/Tarvelon.app"));
    EXPECT_EQ(bundle->bundleIdentifier(), "com.tarvelon.Tarvelon");
}

}  // namespace
}  // namespace tarvelon::sysext
