// The device-management overrides applied to the catalog, from "MDMOverrides.plist" fixtures in
// XML and binary form under a temporary root.

#include "app/wizard/permissions_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using S = ApprovalStatus;

constexpr const char* kOverrides = "/Library/Application Support/com.apple.TCC/MDMOverrides.plist";
constexpr const char* kService = "kTCCServiceSystemPolicyAllFiles";

fnd::Value object(std::initializer_list<std::pair<std::string, fnd::Value>> members) {
    fnd::Value value = fnd::Value::object();
    for (const auto& [key, member] : members) value.set(key, member);
    return value;
}

// {bundleID: {service: {"Allowed": allowed}}}, or the given entry as the bundle's value.
fnd::Value fullDiskAccess(const fnd::Value& allowed) { return object({{kService, object({{"Allowed", allowed}})}}); }

// Operations that answer without a daemon; the loader tests never reach them.
SystemExtensionOperations noOperations() { return {}; }

class MDMOverridesRefresh : public ::testing::Test {
protected:
    void write(const fnd::Value& top, fnd::PropertyListFormat format = fnd::PropertyListFormat::xml) {
        root.writeFile(kOverrides, fnd::writePropertyList(top, format));
    }
    std::shared_ptr<MonitoredBundle> bundle(const std::string& id) const { return catalog->bundle(id); }

    testing::TempRoot root;
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>(CatalogBuilder(noOperations()));
    MDMOverrides overrides{catalog, root(kOverrides)};
};

TEST_F(MDMOverridesRefresh, WithoutAFileEveryBundleIsUnmanaged) {
    EXPECT_FALSE(overrides.refresh());
    for (const auto& each : catalog->allBundles()) {
        EXPECT_FALSE(each->isManaged) << each->bundleID;
        EXPECT_FALSE(each->permissionsValues) << each->bundleID;
    }
}

TEST_F(MDMOverridesRefresh, AllowedVariantsInBothFormats) {
    const struct {
        std::string name;
        fnd::Value entry;
        bool managed;
        std::optional<S> fda;
    } rows[] = {
        {"true", fullDiskAccess(true), true, S::approved},
        {"false", fullDiskAccess(false), true, S::declined},
        {"integer 1", fullDiskAccess(1), true, S::approved},
        {"integer 0", fullDiskAccess(0), true, S::declined},
        {"text 1", fullDiskAccess("1"), true, S::declined},
        {"no Allowed", object({{kService, fnd::Value::object()}}), true, S::declined},
        {"other services only", object({{"kTCCServiceCamera", object({{"Allowed", true}})}}), false, std::nullopt},
        {"service not a dictionary", object({{kService, true}}), false, std::nullopt},
        {"entry not a dictionary", fnd::Value("yes"), false, std::nullopt},
    };
    for (const auto format : {fnd::PropertyListFormat::xml, fnd::PropertyListFormat::binary}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name + (format == fnd::PropertyListFormat::xml ? " (xml)" : " (binary)"));
            const auto catalogued = std::make_shared<Catalog>(CatalogBuilder(noOperations()));
            write(object({{"com.tarvelon.sysext", row.entry}}), format);
            EXPECT_EQ(MDMOverrides(catalogued, root(kOverrides)).refresh(), row.fda.has_value());
            const auto& extension = *catalogued->bundle("com.tarvelon.sysext");
            EXPECT_EQ(extension.isManaged, row.managed);
            EXPECT_EQ(extension.permissionsValues, row.fda ? std::optional<MonitoredBundle::PermissionsValues>(
                                                                 {{SupportedPermission::fda, *row.fda}})
                                                           : std::nullopt);
            EXPECT_FALSE(catalogued->bundle("com.tarvelon.app")->isManaged);
        }
    }
}

TEST_F(MDMOverridesRefresh, ChangesAreReportedOnceAndOtherStatusesKept) {
    bundle("com.tarvelon.sysext")->permissionsValues = {{SupportedPermission::contentFilter, S::needsApproval}};
    write(object({{"com.tarvelon.sysext", fullDiskAccess(true)},
                  {"/Library/PrivilegedHelperTools/com.microsoft.autoupdate.helper", fullDiskAccess(false)}}));
    EXPECT_TRUE(overrides.refresh());
    EXPECT_FALSE(overrides.refresh());
    EXPECT_EQ(bundle("com.tarvelon.sysext")->permissionsValues,
              (MonitoredBundle::PermissionsValues{{SupportedPermission::fda, S::approved},
                                                  {SupportedPermission::contentFilter, S::needsApproval}}));
    const auto helper = bundle("/Library/PrivilegedHelperTools/com.microsoft.autoupdate.helper");
    EXPECT_TRUE(helper->isManaged);
    EXPECT_EQ(helper->permissionsValues->at(SupportedPermission::fda), S::declined);

    // A list at the top marks every bundle unmanaged and keeps the statuses.
    fnd::Value list = fnd::Value::array();
    list.asArray().push_back(object({{"com.tarvelon.sysext", fullDiskAccess(true)}}));
    write(list);
    EXPECT_FALSE(overrides.refresh());
    EXPECT_FALSE(bundle("com.tarvelon.sysext")->isManaged);
    EXPECT_EQ(bundle("com.tarvelon.sysext")->permissionsValues->at(SupportedPermission::fda), S::approved);
}

TEST_F(MDMOverridesRefresh, UnreadableFilesMarkEveryBundleUnmanagedWithoutWaiting) {
    write(object({{"com.microsoft.wdav", fullDiskAccess(true)}}));
    ASSERT_TRUE(overrides.refresh());
    root.writeFile(kOverrides, "<plist><dict><key>broken");
    EXPECT_FALSE(overrides.refresh());
    EXPECT_FALSE(bundle("com.microsoft.wdav")->isManaged);

    fnd::removeItem(root(kOverrides));
    ASSERT_EQ(::mkfifo(root(kOverrides).c_str(), 0600), 0);  // no writer: a blocking open would hang
    EXPECT_FALSE(overrides.refresh());
}

TEST(PermissionsLoaderMaking, BuildsTheCatalogChecksOnceAndRefreshesInTheBackground) {
    testing::TempRoot root;
    root.writeFile(kOverrides, fnd::writePropertyList(object({{"com.tarvelon.app", fullDiskAccess(true)}})));
    std::atomic<int> checks{0};
    const PermissionsLoader loader(
        std::make_shared<Catalog>(CatalogBuilder(noOperations())),
        [&] {
            ++checks;
            return AgentRegistrationCheck::initializing;
        },
        root(kOverrides));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(loader.currentAgentConfig(), AgentRegistrationCheck::initializing);
    EXPECT_TRUE(loader.initialRefresh());
    EXPECT_TRUE(loader.catalog().bundle("com.tarvelon.app")->isManaged);
    for (const auto* observer : {&loader.tccDatabaseObserver, &loader.sysExtDatabaseObserver,
                                 &loader.mdmOverridesObserver, &loader.agentConfigObserver}) {
        EXPECT_EQ(observer->fileDescriptor(), -1);
    }
    EXPECT_EQ(loader.agentConfigObserver.path(),
              root("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist"));
    EXPECT_EQ(loader.tccDatabaseObserver.path(), root("/Library/Application Support/com.apple.TCC/TCC.db"));
}

}  // namespace
}  // namespace tarvelon::app
