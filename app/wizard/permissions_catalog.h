#pragma once

// The catalog of the applications whose privacy and extension permissions matter to the agent: the
// agent itself (its application and system extension) and Microsoft Defender (its update tool, its
// application and its two extensions). Each bundle records the permissions it needs, their
// approval statuses, whether device management governs it, and whether the daemon may install and
// authorise it on the user's behalf. Bundles and applications are shared objects; only a bundle's
// `isManaged` and `permissionsValues` change after the catalog is built, and only under the
// catalog's mutex (`Catalog::perform`).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wizard/wizard_messages.h"
#include "platform/foundation/coding.h"

namespace tarvelon::app {

// The kinds of permission a bundle may need, coded as their raw texts.
enum class SupportedPermission { fda, sysExt, contentFilter };
// "FDA", "SysExt", "ContentFilter".
std::string_view rawValue(SupportedPermission permission);

// The approval state of one permission of one bundle, coded as its case name.
enum class ApprovalStatus {
    unknown,
    approved,
    needsApproval,
    approvedNeedsReboot,
    approvedRequiresUserAttention,
    declined,
    limited,
    failed,
    notInstalled,
};
std::string_view rawValue(ApprovalStatus status);
// approved, approvedNeedsReboot and approvedRequiresUserAttention.
bool isGranted(ApprovalStatus status);

// One bundle (an application, a privileged tool or an extension). Equal, and hashed, by
// `bundleID` alone.
class MonitoredBundle {
public:
    // The operations the catalog may attach; each may throw.
    using InstallCallback = std::function<ExtensionInstallResult()>;
    using AuthorizeCallback = std::function<FilterApprovalStatus()>;
    using ContentFilterAuthorizationCallback = std::function<ApprovalStatus()>;
    using PermissionsValues = std::map<SupportedPermission, ApprovalStatus>;

    // No callbacks, no parent, no permissions, no statuses, not managed.
    MonitoredBundle(std::string bundleID, std::string friendlyName, bool allowsInstallation)
        : bundleID(std::move(bundleID)),
          friendlyName(std::move(friendlyName)),
          allowsInstallation(allowsInstallation) {}

    // Appends each permission in order (a repeated one is stored again) and returns this bundle.
    MonitoredBundle& addPermissions(std::initializer_list<SupportedPermission> added);

    // With `sysExt` among the permissions of a bundle that allows installation: the install
    // callback's result (none without a callback; its throw passes on). Otherwise {bundleID,
    // unsupported, "This bundle does not need system extension permissions"}.
    std::optional<ExtensionInstallResult> requestInstallation() const;
    // With `contentFilter` among the permissions of a bundle that allows installation: the authorize
    // callback's result (none without a callback; its throw passes on). Otherwise `unsupported`.
    std::optional<FilterApprovalStatus> requestAuthorization() const;

    // Set while the catalog is built; read-only afterwards.
    InstallCallback installCallback;
    AuthorizeCallback authorizeCallback;
    ContentFilterAuthorizationCallback contentFilterAuthorizationCallback;
    std::string bundleID;  // a bundle identifier, or a privileged tool's full path
    std::string friendlyName;
    std::optional<std::string> parentApplicationId;
    std::vector<SupportedPermission> permissions;
    // Changed only by the device-management refresh, under the catalog's mutex.
    std::optional<PermissionsValues> permissionsValues;
    bool isManaged = false;
    // Set while the catalog is built.
    bool allowsInstallation = false;

    friend bool operator==(const MonitoredBundle& a, const MonitoredBundle& b) { return a.bundleID == b.bundleID; }
};

// One catalogued application. Equal, and hashed, by `id` alone.
class MonitoredApplication {
public:
    MonitoredApplication(std::string editor, std::string friendlyName, std::string id, std::string mainBundleID)
        : editor(std::move(editor)),
          friendlyName(std::move(friendlyName)),
          id(std::move(id)),
          mainBundleID(std::move(mainBundleID)) {}

    // Appends the bundle, makes this application its parent, and returns this application.
    MonitoredApplication& addBundle(std::shared_ptr<MonitoredBundle> bundle);

    std::string editor;
    std::string friendlyName;
    std::string id;
    std::string mainBundleID;
    std::vector<std::shared_ptr<MonitoredBundle>> bundles;
    bool isEnabled = false;

    friend bool operator==(const MonitoredApplication& a, const MonitoredApplication& b) { return a.id == b.id; }
};

// False as soon as a bundle has no statuses or holds a status that is not granted; permissions
// without a status are not judged. Call it under the catalog's mutex.
bool allPermissionsGranted(const std::vector<std::shared_ptr<MonitoredApplication>>& applications);

// The three operations the agent's own extension bundle carries: by default the daemon's own
// (installViaDaemon, preauthorizeViaDaemon, storedFilterApproval).
struct SystemExtensionOperations {
    MonitoredBundle::InstallCallback install;
    MonitoredBundle::AuthorizeCallback authorize;
    MonitoredBundle::ContentFilterAuthorizationCallback contentFilterAuthorization;

    static SystemExtensionOperations viaDaemon();
};

// Builds the two catalogued applications with their bundles.
struct CatalogBuilder {
    CatalogBuilder() : CatalogBuilder(SystemExtensionOperations::viaDaemon()) {}
    explicit CatalogBuilder(const SystemExtensionOperations& operations);

    std::shared_ptr<MonitoredApplication> tarvelon;
    std::shared_ptr<MonitoredApplication> mde;
};

// The catalog: its applications never change after construction; the fields a refresh writes are
// guarded by its mutex.
class Catalog {
public:
    explicit Catalog(CatalogBuilder builder = CatalogBuilder());
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // The builder's `tarvelon`, then its `mde`.
    const std::vector<std::shared_ptr<MonitoredApplication>>& applications() const { return applications_; }
    const CatalogBuilder& builder() const { return builder_; }

    // Every bundle of every application, in catalog order.
    std::vector<std::shared_ptr<MonitoredBundle>> allBundles() const;
    // The first bundle with exactly this identifier; none when no bundle has it.
    std::shared_ptr<MonitoredBundle> bundle(std::string_view bundleID) const;

    // Runs `operation(applications)` holding the mutex over the bundles' `isManaged` and
    // `permissionsValues`: the one way to write them, or to read them consistently.
    template <class Operation>
    auto perform(Operation&& operation) const {
        std::lock_guard lock(mutex_);
        return std::forward<Operation>(operation)(applications_);
    }

private:
    const CatalogBuilder builder_;
    const std::vector<std::shared_ptr<MonitoredApplication>> applications_;
    mutable std::mutex mutex_;  // guards every bundle's isManaged and permissionsValues
};

}  // namespace tarvelon::app

template <>
struct std::hash<tarvelon::app::MonitoredBundle> {
    std::size_t operator()(const tarvelon::app::MonitoredBundle& bundle) const noexcept {
        return std::hash<std::string>()(bundle.bundleID);
    }
};

template <>
struct std::hash<tarvelon::app::MonitoredApplication> {
    std::size_t operator()(const tarvelon::app::MonitoredApplication& application) const noexcept {
        return std::hash<std::string>()(application.id);
    }
};

namespace tarvelon::platform::foundation {

template <>
struct Codable<app::SupportedPermission> {
    static app::SupportedPermission decode(const Decoder& decoder);
    static Value encode(app::SupportedPermission permission) { return Value(app::rawValue(permission)); }
};

template <>
struct Codable<app::ApprovalStatus> {
    static app::ApprovalStatus decode(const Decoder& decoder);
    static Value encode(app::ApprovalStatus status) { return Value(app::rawValue(status)); }
};

// Seven keys, all written (null for an absent map or parent) and all required non-null when read;
// the statuses as a list alternating permission and status. A decoded bundle has no callbacks.
template <>
struct Codable<std::shared_ptr<app::MonitoredBundle>> {
    static std::shared_ptr<app::MonitoredBundle> decode(const Decoder& decoder);
    static Value encode(const std::shared_ptr<app::MonitoredBundle>& bundle);
};

template <>
struct Codable<std::shared_ptr<app::MonitoredApplication>> {
    static std::shared_ptr<app::MonitoredApplication> decode(const Decoder& decoder);
    static Value encode(const std::shared_ptr<app::MonitoredApplication>& application);
};

}  // namespace tarvelon::platform::foundation
