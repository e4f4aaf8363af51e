#include "app/wizard/permissions_catalog.h"

#include <algorithm>
#include <utility>

#include "app/wizard/extension_bundle_operations.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;

std::string_view rawValue(SupportedPermission permission) {
    switch (permission) {
        case SupportedPermission::fda:
            return "FDA";
        case SupportedPermission::sysExt:
            return "SysExt";
        case SupportedPermission::contentFilter:
            return "ContentFilter";
    }
    return "FDA";
}

std::string_view rawValue(ApprovalStatus status) {
    switch (status) {
        case ApprovalStatus::unknown:
            return "unknown";
        case ApprovalStatus::approved:
            return "approved";
        case ApprovalStatus::needsApproval:
            return "needsApproval";
        case ApprovalStatus::approvedNeedsReboot:
            return "approvedNeedsReboot";
        case ApprovalStatus::approvedRequiresUserAttention:
            return "approvedRequiresUserAttention";
        case ApprovalStatus::declined:
            return "declined";
        case ApprovalStatus::limited:
            return "limited";
        case ApprovalStatus::failed:
            return "failed";
        case ApprovalStatus::notInstalled:
            return "notInstalled";
    }
    return "unknown";
}

bool isGranted(ApprovalStatus status) {
    return status == ApprovalStatus::approved || status == ApprovalStatus::approvedNeedsReboot ||
           status == ApprovalStatus::approvedRequiresUserAttention;
}

MonitoredBundle& MonitoredBundle::addPermissions(std::initializer_list<SupportedPermission> added) {
    permissions.insert(permissions.end(), added.begin(), added.end());
    return *this;
}

namespace {

bool needs(const MonitoredBundle& bundle, SupportedPermission permission) {
    return std::find(bundle.permissions.begin(), bundle.permissions.end(), permission) != bundle.permissions.end();
}

}  // namespace

std::optional<ExtensionInstallResult> MonitoredBundle::requestInstallation() const {
    if (allowsInstallation && needs(*this, SupportedPermission::sysExt)) {
        if (!installCallback) return std::nullopt;
        return installCallback();
    }
    return ExtensionInstallResult(bundleID, ExtensionInstallResult::InstallStatus::unsupported,
                                  "This bundle does not need system extension permissions");
}

std::optional<FilterApprovalStatus> MonitoredBundle::requestAuthorization() const {
    if (allowsInstallation && needs(*this, SupportedPermission::contentFilter)) {
        if (!authorizeCallback) return std::nullopt;
        return authorizeCallback();
    }
    return FilterApprovalStatus::unsupported();
}

MonitoredApplication& MonitoredApplication::addBundle(std::shared_ptr<MonitoredBundle> bundle) {
    bundle->parentApplicationId = id;
    bundles.push_back(std::move(bundle));
    return *this;
}

bool allPermissionsGranted(const std::vector<std::shared_ptr<MonitoredApplication>>& applications) {
    for (const auto& application : applications) {
        for (const auto& bundle : application->bundles) {
            if (!bundle->permissionsValues) return false;
            for (const auto& [permission, status] : *bundle->permissionsValues) {
                if (!isGranted(status)) return false;
            }
        }
    }
    return true;
}

SystemExtensionOperations SystemExtensionOperations::viaDaemon() {
    return {[] { return installViaDaemon(); }, [] { return preauthorizeViaDaemon(); },
            [] { return storedFilterApproval(); }};
}

CatalogBuilder::CatalogBuilder(const SystemExtensionOperations& operations) {
    using P = SupportedPermission;
    const auto bundle = [](std::string id, std::string name, bool allowsInstallation,
                           std::initializer_list<P> permissions) {
        auto made = std::make_shared<MonitoredBundle>(std::move(id), std::move(name), allowsInstallation);
        made->addPermissions(permissions);
        return made;
    };

    tarvelon = std::make_shared<MonitoredApplication>("Tarvelon", "Tarvelon Agent", "tarvelon", "com.tarvelon.app");
    tarvelon->isEnabled = true;
    tarvelon->addBundle(bundle("com.tarvelon.app", "Tarvelon", false, {P::fda}));
    auto extension =
        bundle("com.tarvelon.sysext", "Tarvelon System Extension", true, {P::fda, P::sysExt, P::contentFilter});
    extension->installCallback = operations.install;
    extension->authorizeCallback = operations.authorize;
    extension->contentFilterAuthorizationCallback = operations.contentFilterAuthorization;
    tarvelon->addBundle(std::move(extension));

    mde = std::make_shared<MonitoredApplication>("Microsoft", "Microsoft Defender", "mde", "com.microsoft.wdav");
    mde->addBundle(bundle("/Library/PrivilegedHelperTools/com.microsoft.autoupdate.helper", "Microsoft Auto Update",
                          false, {P::fda}))
        .addBundle(bundle("com.microsoft.wdav", "Microsoft Defender", false, {P::fda}))
        .addBundle(bundle("com.microsoft.wdav.netext", "Microsoft Defender Network Extension", false, {P::sysExt}))
        .addBundle(bundle("com.microsoft.wdav.epsext", "Microsoft Defender Endpoint Security Extension", false,
                          {P::fda, P::sysExt}));
}

Catalog::Catalog(CatalogBuilder builder)
    : builder_(std::move(builder)), applications_{builder_.tarvelon, builder_.mde} {}

std::vector<std::shared_ptr<MonitoredBundle>> Catalog::allBundles() const {
    std::vector<std::shared_ptr<MonitoredBundle>> bundles;
    for (const auto& application : applications_) {
        bundles.insert(bundles.end(), application->bundles.begin(), application->bundles.end());
    }
    return bundles;
}

std::shared_ptr<MonitoredBundle> Catalog::bundle(std::string_view bundleID) const {
    for (const auto& application : applications_) {
        for (const auto& candidate : application->bundles) {
            if (candidate->bundleID == bundleID) return candidate;
        }
    }
    return nullptr;
}

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

app::SupportedPermission Codable<app::SupportedPermission>::decode(const Decoder& decoder) {
    using P = app::SupportedPermission;
    return decodeRawValue<P>(decoder, "SupportedPermission", {P::fda, P::sysExt, P::contentFilter},
                             [](P p) { return app::rawValue(p); });
}

app::ApprovalStatus Codable<app::ApprovalStatus>::decode(const Decoder& decoder) {
    using S = app::ApprovalStatus;
    return decodeRawValue<S>(decoder, "ApprovalStatus",
                             {S::unknown, S::approved, S::needsApproval, S::approvedNeedsReboot,
                              S::approvedRequiresUserAttention, S::declined, S::limited, S::failed, S::notInstalled},
                             [](S s) { return app::rawValue(s); });
}

namespace {

using PermissionsValues = app::MonitoredBundle::PermissionsValues;

// A map with keys other than texts travels as one list alternating key and value.
Value encodePermissionsValues(const PermissionsValues& values) {
    Value::Array items;
    for (const auto& [permission, status] : values) {
        items.push_back(encodeValue(permission));
        items.push_back(encodeValue(status));
    }
    return Value(std::move(items));
}

PermissionsValues decodePermissionsValues(const Decoder& decoder) {
    if (!decoder.value().isArray()) decoder.typeMismatch("Array");
    const auto& items = decoder.value().asArray();
    if (items.size() % 2 != 0) {
        decoder.fail(DecodingError::Kind::dataCorrupted,
                     "Expected collection of key-value pairs; encountered odd-length array instead.");
    }
    PermissionsValues values;
    for (std::size_t i = 0; i < items.size(); i += 2) {
        const auto permission =
            decoder.child(items[i], "Index " + std::to_string(i)).decode<app::SupportedPermission>();
        values[permission] =
            decoder.child(items[i + 1], "Index " + std::to_string(i + 1)).decode<app::ApprovalStatus>();
    }
    return values;
}

}  // namespace

std::shared_ptr<app::MonitoredBundle> Codable<std::shared_ptr<app::MonitoredBundle>>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    auto bundleID = keyed.decode<std::string>("bundleID");
    auto friendlyName = keyed.decode<std::string>("friendlyName");
    auto bundle = std::make_shared<app::MonitoredBundle>(std::move(bundleID), std::move(friendlyName), false);
    bundle->permissions = keyed.decode<std::vector<app::SupportedPermission>>("permissions");
    bundle->permissionsValues = decodePermissionsValues(keyed.nested("permissionsValues"));
    bundle->isManaged = keyed.decode<bool>("isManaged");
    bundle->parentApplicationId = keyed.decode<std::string>("parentApplicationId");
    bundle->allowsInstallation = keyed.decode<bool>("allowsInstallation");
    return bundle;
}

Value Codable<std::shared_ptr<app::MonitoredBundle>>::encode(const std::shared_ptr<app::MonitoredBundle>& bundle) {
    KeyedEncoder encoder;
    encoder.encode("bundleID", bundle->bundleID);
    encoder.encode("friendlyName", bundle->friendlyName);
    encoder.encode("permissions", bundle->permissions);
    encoder.encodeValue("permissionsValues",
                        bundle->permissionsValues ? encodePermissionsValues(*bundle->permissionsValues) : Value());
    encoder.encode("isManaged", bundle->isManaged);
    encoder.encodeValue("parentApplicationId",
                        bundle->parentApplicationId ? Value(*bundle->parentApplicationId) : Value());
    encoder.encode("allowsInstallation", bundle->allowsInstallation);
    return std::move(encoder).finish();
}

std::shared_ptr<app::MonitoredApplication> Codable<std::shared_ptr<app::MonitoredApplication>>::decode(
    const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    auto editor = keyed.decode<std::string>("editor");
    auto friendlyName = keyed.decode<std::string>("friendlyName");
    auto id = keyed.decode<std::string>("id");
    auto mainBundleID = keyed.decode<std::string>("mainBundleID");
    auto application = std::make_shared<app::MonitoredApplication>(std::move(editor), std::move(friendlyName),
                                                                   std::move(id), std::move(mainBundleID));
    // The decoded bundles keep the parent their own coding names.
    application->bundles = keyed.decode<std::vector<std::shared_ptr<app::MonitoredBundle>>>("bundles");
    application->isEnabled = keyed.decode<bool>("isEnabled");
    return application;
}

Value Codable<std::shared_ptr<app::MonitoredApplication>>::encode(
    const std::shared_ptr<app::MonitoredApplication>& application) {
    KeyedEncoder encoder;
    encoder.encode("editor", application->editor);
    encoder.encode("friendlyName", application->friendlyName);
    encoder.encode("id", application->id);
    encoder.encode("mainBundleID", application->mainBundleID);
    encoder.encode("bundles", application->bundles);
    encoder.encode("isEnabled", application->isEnabled);
    return std::move(encoder).finish();
}

}  // namespace tarvelon::platform::foundation
