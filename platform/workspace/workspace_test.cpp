#include "platform/workspace/workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::workspace {
namespace {

namespace fd = tarvelon::platform::foundation;

TEST(WorkspaceTest, OpensOnlyWebAddressesAndRecordsThem) {
    ::tarvelon::testing::TempRoot root;
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/", "/bin/sh", ""}) {
        EXPECT_THROW(openURL(refused), WorkspaceError) << refused;
    }
    EXPECT_FALSE(fd::fileExists(openedURLsPath()));
    openURL("https://127.0.0.1/a");
    openURL("HTTP://localhost/b");
    const std::string text = fd::readFile(openedURLsPath());
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(fd::parseJSON(text.substr(0, newline)).find("url")->asString(), "https://127.0.0.1/a");
    EXPECT_EQ(fd::parseJSON(text.substr(newline + 1)).find("url")->asString(), "HTTP://localhost/b");
}

TEST(WorkspaceTest, OpenApplicationStartsItsExecutable) {
    ::tarvelon::testing::TempRoot root;
    const std::string app = root("/Helper.app");
    EXPECT_THROW(openApplication(app), WorkspaceError);
    fd::createDirectories(app + "/Contents/MacOS");
    EXPECT_THROW(openApplication(app), WorkspaceError);  // no Info.plist naming an executable
    fd::Value info = fd::Value::object();
    info.set("CFBundleExecutable", fd::Value("Helper"));
    fd::writeFile(app + "/Contents/Info.plist", fd::writePropertyList(info));
    const std::string marker = root("/started");
    fd::writeFile(app + "/Contents/MacOS/Helper", "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
    openApplication(app);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fd::fileExists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fd::fileExists(marker));
}

}  // namespace
}  // namespace tarvelon::platform::workspace
