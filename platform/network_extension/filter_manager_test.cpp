#include "platform/network_extension/filter_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::network_extension {
namespace {

constexpr const char* kPreferences = "/var/db/tarvelon/content_filter.json";

using testing::ThrowsErrorCase;

TEST(FilterManager, SavesAndLoadsTheConfiguration) {
    testing::TempRoot root;
    EXPECT_EQ(FilterManager::sharedManager().preferencesPath(), root(kPreferences));
    FilterManager manager(FilterManager::defaultPreferencesPath());
    manager.loadFromPreferences();
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.providerConfiguration(), std::nullopt);
    EXPECT_EQ(manager.localizedDescription(), "");

    manager.setEnabled(true);
    manager.setProviderConfiguration(FilterProviderConfiguration{true, false});
    manager.setLocalizedDescription("Tarvelon");
    manager.saveToPreferences();
    EXPECT_EQ(
        foundation::readFile(root(kPreferences)),
        R"({"enabled":true,"localizedDescription":"Tarvelon","providerConfiguration":{"filterSockets":true,"filterPackets":false}})");

    FilterManager other(FilterManager::defaultPreferencesPath());
    other.loadFromPreferences();
    EXPECT_TRUE(other.isEnabled());
    EXPECT_EQ(other.providerConfiguration(), (FilterProviderConfiguration{true, false}));
    EXPECT_EQ(other.localizedDescription(), "Tarvelon");
}

TEST(FilterManager, Failures) {
    testing::TempRoot root;
    FilterManager manager(FilterManager::defaultPreferencesPath());
    manager.setEnabled(true);
    EXPECT_THAT([&] { manager.saveToPreferences(); }, ThrowsErrorCase(FilterManagerErrorCode::configurationInvalid));
    EXPECT_FALSE(foundation::fileExists(root(kPreferences)));

    // A failed load leaves the object as it was.
    root.writeFile(kPreferences, R"({"enabled":"yes"})");
    EXPECT_THAT([&] { manager.loadFromPreferences(); },
                ThrowsErrorCase(FilterManagerErrorCode::configurationInternalError));
    EXPECT_TRUE(manager.isEnabled());

    foundation::removeItem(root(kPreferences));
    root.makeDirectory(kPreferences);
    manager.setProviderConfiguration(FilterProviderConfiguration{true, false});
    EXPECT_THAT([&] { manager.loadFromPreferences(); },
                ThrowsErrorCase(FilterManagerErrorCode::configurationInternalError));
    EXPECT_THAT([&] { manager.saveToPreferences(); },
                ThrowsErrorCase(FilterManagerErrorCode::configurationInternalError));
}

}  // namespace
}  // namespace tarvelon::platform::network_extension
