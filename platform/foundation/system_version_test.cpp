#include "platform/foundation/system_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/temp_root.h"

namespace tarvelon::platform::foundation {
namespace {

TEST(SystemVersion, MajorVersionNumberOfProductVersions) {
    const struct {
        std::string text;
        std::optional<std::int64_t> major;
    } rows[] = {{"14", 14},           {"14.2.1", 14},       {"10.15.7", 10}, {"", std::nullopt}, {"x14", std::nullopt},
                {"-1", std::nullopt}, {"14b", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(majorVersionNumber(row.text), row.major);
    }
}

TEST(SystemVersion, RunningMajorVersionComesFromTheRootedRecord) {
    testing::TempRoot root;
    EXPECT_EQ(operatingSystemMajorVersion(), 0);  // no record
    root.writeFile(kSystemVersionFile, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductName</key><string>macOS</string>
<key>ProductVersion</key><string>14.2.1</string></dict></plist>)");
    EXPECT_EQ(operatingSystemMajorVersion(), 14);
    EXPECT_EQ(systemVersionText(readSystemVersion(root.path()), "ProductName"), "macOS");
}

}  // namespace
}  // namespace tarvelon::platform::foundation
