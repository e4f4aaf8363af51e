#include "platform/launchd/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::launchd {
namespace {

namespace fnd = tarvelon::platform::foundation;

ServiceDefinition definition() {
    ServiceDefinition d;
    d.Name = "com.example.Agent";
    d.DisplayName = "Example Agent";
    d.WorkingDirectory = "/Library/Application Support/A & <B>";
    d.KeepAlive = true;
    d.RunAtLoad = true;
    d.Executable = "/usr/local/bin/agent\"'";
    return d;
}

TEST(LaunchdPropertyList, KeysInOrderWithEscapedValues) {
    const LaunchdService service(definition(), {});
    testing::TempRoot root;
    ASSERT_EQ(service.Install(), std::nullopt);
    const std::string text = fnd::readFile(root("/Library/LaunchDaemons/com.example.Agent.plist"));
    EXPECT_NE(text.find("<string>/usr/local/bin/agent&#34;&#39;</string>"), std::string::npos) << text;
    EXPECT_NE(text.find("<string>/Library/Application Support/A &amp; &lt;B&gt;/com.example.Agent.log</string>"),
              std::string::npos);
    std::vector<std::string> keys;
    for (std::size_t at = text.find("<key>"); at != std::string::npos; at = text.find("<key>", at + 1)) {
        keys.push_back(text.substr(at + 5, text.find("</key>", at) - at - 5));
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Label", "ProgramArguments", "WorkingDirectory", "SessionCreate", "KeepAlive",
                                        "RunAtLoad", "Disabled", "StandardOutPath", "StandardErrorPath"}));
    // What launchd reads back.
    const fnd::Value plist = fnd::parsePropertyList(text);
    EXPECT_EQ(plist.find("Label")->asString(), "com.example.Agent");
    EXPECT_EQ(plist.find("ProgramArguments")->asArray().at(0).asString(), "/usr/local/bin/agent\"'");
    EXPECT_TRUE(plist.find("KeepAlive")->asBool());
    EXPECT_FALSE(plist.find("SessionCreate")->asBool());
    struct stat st;
    ASSERT_EQ(::stat(root("/Library/LaunchDaemons/com.example.Agent.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LaunchdService, InstallNeverReplacesNorWritesThroughALink) {
    testing::TempRoot root;
    const LaunchdService service(definition(), {});
    root.makeDirectory("/Library/LaunchDaemons");
    const std::string victim = root.writeFile("/victim", "keep");
    std::filesystem::create_symlink(victim, root("/Library/LaunchDaemons/com.example.Agent.plist"));
    EXPECT_EQ(service.Install(), "Init already exists: " + root("/Library/LaunchDaemons/com.example.Agent.plist"));
    EXPECT_EQ(service.Control("install"), "Failed to install Example Agent: Init already exists: " +
                                              root("/Library/LaunchDaemons/com.example.Agent.plist"));
    EXPECT_EQ(fnd::readFile(victim), "keep");
    EXPECT_EQ(fnd::listDirectory(root("/Library/LaunchDaemons")), std::vector<std::string>{"com.example.Agent.plist"});
}

TEST(LaunchdService, UnknownVerb) {
    const LaunchdService service(definition(), {});
    EXPECT_EQ(service.Control("Start"), "Unknown action Start");
    EXPECT_EQ(service.Control("reload"), "Unknown action reload");
}

}  // namespace
}  // namespace tarvelon::platform::launchd
