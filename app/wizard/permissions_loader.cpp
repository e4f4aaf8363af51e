#include "app/wizard/permissions_loader.h"

#include <exception>
#include <utility>

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;

namespace {

constexpr std::string_view kFullDiskAccessService = "kTCCServiceSystemPolicyAllFiles";

// The overrides' top-level dictionary, or none when the file cannot be read, is not a regular file
// (readFile refuses a FIFO or device without waiting on it), cannot be parsed or is not a dictionary.
std::optional<fnd::Value> readOverrides(const std::string& path) {
    try {
        fnd::Value overrides = fnd::parsePropertyList(fnd::readFile(path));
        if (!overrides.isObject()) return std::nullopt;
        return overrides;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

MDMOverrides::MDMOverrides(std::shared_ptr<Catalog> catalog)
    : MDMOverrides(std::move(catalog), common::mdmOverridesFile().path()) {}

MDMOverrides::MDMOverrides(std::shared_ptr<Catalog> catalog, std::string overridesPath)
    : catalog_(std::move(catalog)), overridesPath_(std::move(overridesPath)) {}

bool MDMOverrides::refresh() {
    std::lock_guard lock(mutex_);
    const auto overrides = readOverrides(overridesPath_);
    const auto bundles = catalog_->allBundles();
    return catalog_->perform([&](const auto&) {
        bool changed = false;
        for (const auto& bundle : bundles) {
            if (!overrides) {
                bundle->isManaged = false;
            } else if (applyOverrides(*overrides, *bundle)) {
                changed = true;
            }
        }
        return changed;
    });
}

bool MDMOverrides::applyOverrides(const fnd::Value& overrides, MonitoredBundle& bundle) {
    const fnd::Value* entry = overrides.isObject() ? overrides.find(bundle.bundleID) : nullptr;
    const fnd::Value* service = entry != nullptr && entry->isObject() ? entry->find(kFullDiskAccessService) : nullptr;
    if (service == nullptr || !service->isObject()) {
        bundle.isManaged = false;
        return false;
    }
    bool allowed = false;
    if (const fnd::Value* value = service->find("Allowed"); value != nullptr) {
        if (value->kind() == fnd::Value::Kind::boolean) {
            allowed = value->asBool();
        } else if (value->kind() == fnd::Value::Kind::integer) {
            allowed = value->asInteger() == 1;
        }
    }
    if (!bundle.permissionsValues) bundle.permissionsValues.emplace();
    auto& values = *bundle.permissionsValues;
    const ApprovalStatus now = allowed ? ApprovalStatus::approved : ApprovalStatus::declined;
    // No status before counts as a different one.
    const auto previous = values.find(SupportedPermission::fda);
    const bool changed = previous == values.end() || previous->second != now;
    values[SupportedPermission::fda] = now;
    bundle.isManaged = true;
    return changed;
}

PermissionsLoader& PermissionsLoader::shared() {
    // Never destroyed: the catalog serves for the life of the process.
    static PermissionsLoader* const loader = new PermissionsLoader(
        std::make_shared<Catalog>(), makeDaemonAgentConfigCheck(), common::mdmOverridesFile().path());
    return *loader;
}

PermissionsLoader::PermissionsLoader(std::shared_ptr<Catalog> catalog, const AgentConfigCheck& configCheck,
                                     std::string overridesPath)
    : tccDatabaseObserver(fnd::rootedPath("/Library/Application Support/com.apple.TCC/TCC.db")),
      sysExtDatabaseObserver(fnd::rootedPath("/Library/SystemExtensions")),
      mdmOverridesObserver(overridesPath),
      agentConfigObserver(fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist")),
      catalog_(std::move(catalog)),
      mdmOverridesHandler_(catalog_, std::move(overridesPath)) {
    std::promise<bool> refreshed;
    initialRefresh_ = refreshed.get_future().share();
    refreshThread_ = std::thread(
        [this, refreshed = std::move(refreshed)]() mutable { refreshed.set_value(mdmOverridesHandler_.refresh()); });
    currentAgentConfig_ = configCheck();
}

PermissionsLoader::~PermissionsLoader() {
    if (refreshThread_.joinable()) refreshThread_.join();
}

}  // namespace tarvelon::app
