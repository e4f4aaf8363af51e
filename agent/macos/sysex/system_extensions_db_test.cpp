// The system-extension database read from a temporary root.

#include "agent/macos/sysex/system_extensions_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::sysex {
namespace {

namespace fnd = platform::foundation;
using ::testing::HasSubstr;

constexpr const char* kDatabase = "/Library/SystemExtensions/db.plist";

fnd::Value database() {
    fnd::Value::Object extension;
    extension.emplace_back("uniqueID", fnd::Value(std::string("5E1F-77")));
    extension.emplace_back("teamID", fnd::Value(std::string("ABCDE12345")));
    extension.emplace_back(
        "categories",
        fnd::Value(fnd::Value::Array{fnd::Value(std::string("com.apple.system_extension.network_extension"))}));
    extension.emplace_back("state", fnd::Value(std::string("activated_enabled")));
    fnd::Value::Object container;
    container.emplace_back("bundlePath", fnd::Value(std::string("/Applications/Tarvelon.app")));
    extension.emplace_back("container", fnd::Value(std::move(container)));
    extension.emplace_back("identifier", fnd::Value(std::string("com.tarvelon.sysext")));
    fnd::Value::Object version;
    version.emplace_back("CFBundleShortVersionString", fnd::Value(std::string("2.4.1")));
    version.emplace_back("CFBundleVersion", fnd::Value(std::string("241")));
    extension.emplace_back("bundleVersion", fnd::Value(std::move(version)));
    extension.emplace_back(
        "originPath",
        fnd::Value(std::string("/Applications/Tarvelon.app/Contents/Library/SystemExtensions/x.systemextension")));
    extension.emplace_back("stagedBundleURL", fnd::Value(std::string("file:///ignored")));

    fnd::Value::Object policy;
    policy.emplace_back("allowUserOverrides", fnd::Value(true));
    fnd::Value::Object allowed;
    allowed.emplace_back("ABCDE12345", fnd::Value(fnd::Value::Array{fnd::Value(std::string("com.tarvelon.sysext"))}));
    policy.emplace_back("allowedExtensions", fnd::Value(std::move(allowed)));
    policy.emplace_back("allowedTeamIDs", fnd::Value(fnd::Value::Array{fnd::Value(std::string("ABCDE12345"))}));
    policy.emplace_back("uniqueID", fnd::Value(std::string("policy-1")));

    fnd::Value::Object root;
    root.emplace_back("extensionPolicies", fnd::Value(fnd::Value::Array{fnd::Value(std::move(policy))}));
    root.emplace_back("extensions", fnd::Value(fnd::Value::Array{fnd::Value(std::move(extension))}));
    root.emplace_back("developerMode", fnd::Value(true));
    root.emplace_back("bootUUID", fnd::Value(std::string("ignored")));
    return fnd::Value(std::move(root));
}

TEST(SystemExtensionsDatabase, AMissingDatabaseIsAnEmptyInventory) {
    testing::TempRoot root;
    const auto inventory = EnumerateSystemExtensionsPlist();
    EXPECT_FALSE(inventory.err);
    EXPECT_TRUE(inventory.policies.empty());
    EXPECT_TRUE(inventory.extensions.empty());
    EXPECT_FALSE(inventory.developerMode);
}

TEST(SystemExtensionsDatabase, ReadsXMLAndBinaryAlike) {
    for (const auto format : {fnd::PropertyListFormat::xml, fnd::PropertyListFormat::binary}) {
        SCOPED_TRACE(format == fnd::PropertyListFormat::xml ? "xml" : "binary");
        testing::TempRoot root;
        root.writeFile(kDatabase, fnd::writePropertyList(database(), format));
        const auto inventory = EnumerateSystemExtensionsPlist();
        ASSERT_FALSE(inventory.err) << inventory.err->text();
        EXPECT_TRUE(inventory.developerMode);
        ASSERT_EQ(inventory.extensions.size(), 1u);
        ASSERT_EQ(inventory.policies.size(), 1u);
        EXPECT_EQ(*vlib::json::Marshal(inventory.extensions[0]),
                  R"({"unique_id":"5E1F-77","team_id":"ABCDE12345",)"
                  R"("categories":["com.apple.system_extension.network_extension"],"state":"activated_enabled",)"
                  R"("container":{"bundlePath":"/Applications/Tarvelon.app"},"identifier":"com.tarvelon.sysext",)"
                  R"("bundle_version":{"VersionString":"2.4.1"},)"
                  R"("origin_path":"/Applications/Tarvelon.app/Contents/Library/SystemExtensions/x.systemextension"})");
        EXPECT_EQ(*vlib::json::Marshal(inventory.policies[0]),
                  R"({"allow_user_overrides":true,"allowed_extension_types":null,)"
                  R"("allowed_extensions":{"ABCDE12345":["com.tarvelon.sysext"]},"removable_extensions":null,)"
                  R"("allowed_team_ids":["ABCDE12345"],"unique_id":"policy-1"})");
    }
}

TEST(SystemExtensionsDatabase, MalformedOrRefusedFilesGiveAnError) {
    struct Row {
        const char* name;
        std::function<void(const testing::TempRoot&)> lay;
        const char* text;
    };
    const std::string cut = fnd::writePropertyList(database(), fnd::PropertyListFormat::xml);
    const std::vector<Row> rows = {
        {"not a property list", [](const auto& root) { root.writeFile(kDatabase, "{\"json\": true}"); }, ""},
        {"a mistyped key",
         [](const auto& root) {
             fnd::Value::Object object;
             object.emplace_back("developerMode", fnd::Value(std::string("yes")));
             root.writeFile(kDatabase, fnd::writePropertyList(fnd::Value(std::move(object))));
         },
         "developerMode"},
        // Only the first 8 MiB are read: a longer document is cut and does not parse.
        {"longer than the limit",
         [&](const auto& root) {
             std::string big = cut;
             big.insert(big.find("<dict>") + 6, std::string(9 * 1024 * 1024, ' '));
             root.writeFile(kDatabase, big);
         },
         ""},
        {"a symbolic link",
         [&](const auto& root) {
             const std::string target = root.writeFile("/elsewhere.plist", cut);
             std::filesystem::create_directories(root("/Library/SystemExtensions"));
             std::filesystem::create_symlink(target, root(kDatabase));
         },
         "too many levels of symbolic links"},
        {"a FIFO",
         [](const auto& root) {
             std::filesystem::create_directories(root("/Library/SystemExtensions"));
             ASSERT_EQ(::mkfifo(root(kDatabase).c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempRoot root;
        row.lay(root);
        const auto inventory = EnumerateSystemExtensionsPlist();
        ASSERT_TRUE(inventory.err);
        EXPECT_THAT(inventory.err->text(), HasSubstr(row.text));
        EXPECT_TRUE(inventory.extensions.empty());
    }
}

}  // namespace
}  // namespace tarvelon::agent::sysex
