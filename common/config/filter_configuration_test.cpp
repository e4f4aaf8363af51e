#include "common/config/filter_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
namespace ne = platform::network_extension;

constexpr const char* kPreferences = "/var/db/tarvelon/content_filter.json";
constexpr const char* kEnabled =
    R"({"enabled":true,"localizedDescription":"Tarvelon","providerConfiguration":{"filterSockets":true,"filterPackets":false}})";

using testing::ThrowsErrorCase;

TEST(FilterConfiguration, EnableWritesTheSameConfigurationOnFreshAndConfiguredSystems) {
    testing::TempRoot root;
    FilterConfiguration& shared = FilterConfiguration::shared();
    EXPECT_EQ(&shared.filterManager(), &ne::FilterManager::sharedManager());
    shared.enable();
    EXPECT_EQ(fnd::readFile(root(kPreferences)), kEnabled);
    EXPECT_TRUE(shared.filterManager().isEnabled());

    root.writeFile(
        kPreferences,
        R"({"enabled":false,"localizedDescription":"Old","providerConfiguration":{"filterSockets":false,"filterPackets":true}})");
    ne::FilterManager manager(ne::FilterManager::defaultPreferencesPath());
    FilterConfiguration configuration(manager);
    configuration.enable();
    EXPECT_EQ(fnd::readFile(root(kPreferences)), kEnabled);
    EXPECT_EQ(manager.providerConfiguration(), (ne::FilterProviderConfiguration{true, false}));
    EXPECT_EQ(manager.localizedDescription(), "Tarvelon");
}

TEST(FilterConfiguration, LoadFailureChangesNothing) {
    testing::TempRoot root;
    root.writeFile(kPreferences, "not a configuration");
    ne::FilterManager manager(ne::FilterManager::defaultPreferencesPath());
    FilterConfiguration configuration(manager);
    EXPECT_THAT([&] { configuration.enable(); },
                ThrowsErrorCase(ne::FilterManagerErrorCode::configurationInternalError));
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.providerConfiguration(), std::nullopt);
    EXPECT_EQ(manager.localizedDescription(), "");
    EXPECT_EQ(fnd::readFile(root(kPreferences)), "not a configuration");

    // A later call starts again from the load.
    root.writeFile(kPreferences, R"({"enabled":false})");
    configuration.enable();
    EXPECT_EQ(fnd::readFile(root(kPreferences)), kEnabled);
}

TEST(FilterConfiguration, SaveFailureIsPassedOn) {
    testing::TempRoot root;
    root.writeFile("/var/db/tarvelon", "a file where the preferences folder belongs");
    ne::FilterManager manager(ne::FilterManager::defaultPreferencesPath());
    FilterConfiguration configuration(manager);
    EXPECT_THAT([&] { configuration.enable(); },
                ThrowsErrorCase(ne::FilterManagerErrorCode::configurationInternalError));
    EXPECT_EQ(fnd::readFile(root("/var/db/tarvelon")), "a file where the preferences folder belongs");
}

}  // namespace
}  // namespace tarvelon::common
