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

namespace fnd = tarvelon::platform::foundation;

TEST(WorkspaceTest, OpensOnlyWebAddressesAndRecordsThem) {
    ::tarvelon::testing::TempRoot root;
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/", "/bin/sh", ""}) {
        EXPECT_THROW(openURL(refused), WorkspaceError) << refused;
    }
    EXPECT_FALSE(fnd::fileExists(openedURLsPath()));
    openURL("https://127.0.0.1/a");
    openURL("HTTP://localhost/b");
    const std::string text = fnd::readFile(openedURLsPath());
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(fnd::parseJSON(text.substr(0, newline)).find("url")->asString(), "https://127.0.0.1/a");
    EXPECT_EQ(fnd::parseJSON(text.substr(newline + 1)).find("url")->asString(), "HTTP://localhost/b");
}

TEST(WorkspaceTest, OpenApplicationStartsItsExecutable) {
    ::tarvelon::testing::TempRoot root;
    const std::string app = root("/Helper.app");
    EXPECT_THROW(openApplication(app), WorkspaceError);
    fnd::createDirectories(app + "/Contents/MacOS");
    EXPECT_THROW(openApplication(app), WorkspaceError);  // no Info.plist naming an executable
    fnd::Value info = fnd::Value::object();
    info.set("CFBundleExecutable", fnd::Value("Helper"));
    fnd::writeFile(app + "/Contents/Info.plist", fnd::writePropertyList(info));
    const std::string marker = root("/started");
    fnd::writeFile(app + "/Contents/MacOS/Helper", "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
    openApplication(app);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fnd::fileExists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fnd::fileExists(marker));
}

}  // namespace
}  // namespace tarvelon::platform::workspace
