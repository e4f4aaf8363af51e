#include "app/wizard/permissions_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "testing/matchers.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using Kind = fnd::DecodingError::Kind;
using P = SupportedPermission;
using S = ApprovalStatus;
using Status = ExtensionInstallResult::InstallStatus;
using testing::ThrowsDecodingError;

// Operations that answer without a daemon, counting their calls.
struct Recorded {
    int installs = 0;
    int authorizations = 0;
    SystemExtensionOperations operations() {
        return {[this] {
                    ++installs;
                    return ExtensionInstallResult("", Status::installed);
                },
                [this] {
                    ++authorizations;
                    return FilterApprovalStatus::approved();
                },
                [] { return ApprovalStatus::approved; }};
    }
};

TEST(PermissionsCatalog, HoldsTheAgentAndDefenderInOrder) {
    Recorded recorded;
    const Catalog catalog(CatalogBuilder(recorded.operations()));
    ASSERT_EQ(catalog.applications().size(), 2u);
    const auto& tarvelon = *catalog.applications()[0];
    const auto& mde = *catalog.applications()[1];
    EXPECT_EQ(std::tie(tarvelon.id, tarvelon.editor, tarvelon.friendlyName, tarvelon.mainBundleID, tarvelon.isEnabled),
              std::make_tuple("tarvelon", "Tarvelon", "Tarvelon Agent", "com.tarvelon.app", true));
    EXPECT_EQ(std::tie(mde.id, mde.editor, mde.friendlyName, mde.mainBundleID, mde.isEnabled),
              std::make_tuple("mde", "Microsoft", "Microsoft Defender", "com.microsoft.wdav", false));

    const struct {
        std::string parent, bundleID, friendlyName;
        std::vector<P> permissions;
        bool allowsInstallation, callbacks;
    } rows[] = {
        {"tarvelon", "com.tarvelon.app", "Tarvelon", {P::fda}, false, false},
        {"tarvelon",
         "com.tarvelon.sysext",
         "Tarvelon System Extension",
         {P::fda, P::sysExt, P::contentFilter},
         true,
         true},
        {"mde",
         "/Library/PrivilegedHelperTools/com.microsoft.autoupdate.helper",
         "Microsoft Auto Update",
         {P::fda},
         false,
         false},
        {"mde", "com.microsoft.wdav", "Microsoft Defender", {P::fda}, false, false},
        {"mde", "com.microsoft.wdav.netext", "Microsoft Defender Network Extension", {P::sysExt}, false, false},
        {"mde",
         "com.microsoft.wdav.epsext",
         "Microsoft Defender Endpoint Security Extension",
         {P::fda, P::sysExt},
         false,
         false},
    };
    const auto bundles = catalog.allBundles();
    ASSERT_EQ(bundles.size(), std::size(rows));
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        const auto& row = rows[i];
        const auto& bundle = *bundles[i];
        SCOPED_TRACE(row.bundleID);
        EXPECT_EQ(bundle.bundleID, row.bundleID);
        EXPECT_EQ(bundle.friendlyName, row.friendlyName);
        EXPECT_EQ(bundle.parentApplicationId, row.parent);
        EXPECT_EQ(bundle.permissions, row.permissions);
        EXPECT_EQ(bundle.allowsInstallation, row.allowsInstallation);
        EXPECT_EQ(static_cast<bool>(bundle.installCallback), row.callbacks);
        EXPECT_EQ(static_cast<bool>(bundle.authorizeCallback), row.callbacks);
        EXPECT_EQ(static_cast<bool>(bundle.contentFilterAuthorizationCallback), row.callbacks);
        EXPECT_FALSE(bundle.permissionsValues);
        EXPECT_FALSE(bundle.isManaged);
        EXPECT_EQ(catalog.bundle(row.bundleID), bundles[i]);
    }
    EXPECT_EQ(catalog.bundle("com.tarvelon"), nullptr);
}

TEST(PermissionsCatalog, OnlyTheAgentsExtensionReachesItsOperations) {
    Recorded recorded;
    const Catalog catalog(CatalogBuilder(recorded.operations()));
    for (const auto& bundle : catalog.allBundles()) {
        SCOPED_TRACE(bundle->bundleID);
        const auto installation = bundle->requestInstallation();
        const auto authorization = bundle->requestAuthorization();
        if (bundle->bundleID == "com.tarvelon.sysext") {
            EXPECT_EQ(installation, ExtensionInstallResult("", Status::installed));
            EXPECT_EQ(authorization, FilterApprovalStatus::approved());
        } else {
            // Also the Defender extensions, which need a system extension but may not be installed.
            EXPECT_EQ(installation, ExtensionInstallResult(bundle->bundleID, Status::unsupported,
                                                           "This bundle does not need system extension permissions"));
            EXPECT_EQ(authorization, FilterApprovalStatus::unsupported());
        }
    }
    EXPECT_EQ(recorded.installs, 1);
    EXPECT_EQ(recorded.authorizations, 1);
}

TEST(PermissionsCatalog, MissingCallbacksGiveNoResultAndFailuresPassOn) {
    MonitoredBundle bundle("com.example.ext", "Example", true);
    bundle.addPermissions({P::sysExt, P::contentFilter});
    EXPECT_EQ(bundle.requestInstallation(), std::nullopt);
    EXPECT_EQ(bundle.requestAuthorization(), std::nullopt);

    bundle.installCallback = []() -> ExtensionInstallResult { throw std::runtime_error("install failed"); };
    bundle.authorizeCallback = []() -> FilterApprovalStatus { throw std::runtime_error("authorize failed"); };
    EXPECT_THROW(bundle.requestInstallation(), std::runtime_error);
    EXPECT_THROW(bundle.requestAuthorization(), std::runtime_error);

    bundle.addPermissions({P::fda, P::fda});
    EXPECT_EQ(bundle.permissions, (std::vector<P>{P::sysExt, P::contentFilter, P::fda, P::fda}));
}

TEST(PermissionsCatalog, AllPermissionsGrantedJudgesOnlyStatusesPresent) {
    using V = MonitoredBundle::PermissionsValues;
    const std::optional<V> none;
    const struct {
        std::string name;
        std::vector<std::optional<V>> values;  // one per bundle
        bool granted;
    } rows[] = {
        {"initial", {none, none}, false},
        {"one bundle without statuses", {V{{P::fda, S::approved}}, none}, false},
        {"all granted kinds",
         {V{{P::fda, S::approved}, {P::sysExt, S::approvedNeedsReboot}},
          V{{P::contentFilter, S::approvedRequiresUserAttention}}},
         true},
        {"an empty map counts as granted", {V{}, V{{P::fda, S::approved}}}, true},
        {"limited", {V{{P::fda, S::approved}}, V{{P::fda, S::limited}}}, false},
        {"declined", {V{{P::fda, S::declined}}, V{}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto application = std::make_shared<MonitoredApplication>("e", "n", "id", "main");
        for (std::size_t i = 0; i < row.values.size(); ++i) {
            auto bundle = std::make_shared<MonitoredBundle>("b" + std::to_string(i), "b", false);
            bundle->permissionsValues = row.values[i];
            application->addBundle(bundle);
        }
        EXPECT_EQ(allPermissionsGranted({application}), row.granted);
    }
    EXPECT_TRUE(allPermissionsGranted({}));
    EXPECT_TRUE(allPermissionsGranted({std::make_shared<MonitoredApplication>("e", "n", "id", "main")}));
    const Catalog catalog(CatalogBuilder(Recorded().operations()));
    EXPECT_FALSE(catalog.perform([](const auto& applications) { return allPermissionsGranted(applications); }));
}

TEST(PermissionsCatalog, BundlesAreEqualByIdentifierAndApplicationsById) {
    MonitoredBundle a("com.tarvelon.sysext", "One", true);
    MonitoredBundle b("com.tarvelon.sysext", "Other", false);
    b.isManaged = true;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<MonitoredBundle>()(a), std::hash<MonitoredBundle>()(b));
    EXPECT_NE(a, MonitoredBundle("com.tarvelon.app", "One", true));
    EXPECT_EQ(MonitoredApplication("a", "b", "mde", "c"), MonitoredApplication("x", "y", "mde", "z"));
    EXPECT_EQ(std::hash<MonitoredApplication>()(MonitoredApplication("a", "b", "mde", "c")),
              std::hash<MonitoredApplication>()(MonitoredApplication("x", "y", "mde", "z")));
}

TEST(PermissionsCatalogCoding, NullsAreWrittenAndRefusedWhenRead) {
    auto bundle = std::make_shared<MonitoredBundle>("com.microsoft.wdav", "Microsoft Defender", false);
    bundle->addPermissions({P::fda});
    const std::string written = fnd::encodeJSON(bundle);
    EXPECT_EQ(written,
              R"({"bundleID":"com.microsoft.wdav","friendlyName":"Microsoft Defender","permissions":["FDA"],)"
              R"("permissionsValues":null,"isManaged":false,"parentApplicationId":null,"allowsInstallation":false})");
    EXPECT_THAT([&] { fnd::decodeJSON<std::shared_ptr<MonitoredBundle>>(written); },
                ThrowsDecodingError(Kind::valueNotFound));
    bundle->permissionsValues.emplace();
    EXPECT_THAT([&] { fnd::decodeJSON<std::shared_ptr<MonitoredBundle>>(fnd::encodeJSON(bundle)); },
                ThrowsDecodingError(Kind::valueNotFound));  // the parent is still null
}

TEST(PermissionsCatalogCoding, StatusesAlternateAndApplicationsRoundTrip) {
    const Catalog catalog(CatalogBuilder(Recorded().operations()));
    auto extension = catalog.bundle("com.tarvelon.sysext");
    extension->permissionsValues = {{P::fda, S::approved}, {P::contentFilter, S::needsApproval}};
    extension->isManaged = true;
    const auto encoded = fnd::encodeValue(extension);
    EXPECT_EQ(fnd::writeJSON(*encoded.find("permissionsValues")),
              R"(["FDA","approved","ContentFilter","needsApproval"])");

    for (const auto& application : catalog.applications()) {
        for (const auto& bundle : application->bundles) bundle->permissionsValues.emplace();
        const auto decoded = fnd::decodeJSON<std::shared_ptr<MonitoredApplication>>(fnd::encodeJSON(application));
        EXPECT_EQ(fnd::encodeJSON(decoded), fnd::encodeJSON(application));
        EXPECT_FALSE(decoded->bundles.front()->installCallback);
    }

    const std::string bundle = R"({"bundleID":"b","friendlyName":"f","permissions":["FDA"],"isManaged":false,)"
                               R"("parentApplicationId":"p","allowsInstallation":false,"permissionsValues":)";
    EXPECT_THAT([&] { fnd::decodeJSON<std::shared_ptr<MonitoredBundle>>(bundle + R"(["FDA"]})"); },
                ThrowsDecodingError(Kind::dataCorrupted));
    EXPECT_THAT([&] { fnd::decodeJSON<std::shared_ptr<MonitoredBundle>>(bundle + R"(["FDA","granted"]})"); },
                ThrowsDecodingError(Kind::dataCorrupted));
    EXPECT_THAT([&] { fnd::decodeJSON<std::shared_ptr<MonitoredBundle>>(bundle + R"({"FDA":"approved"}})"); },
                ThrowsDecodingError(Kind::typeMismatch));
}

}  // namespace
}  // namespace tarvelon::app
