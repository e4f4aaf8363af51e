#include "common/config/network_filter_settings.h"

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

namespace {

const platform::oslog::Logger& settingsLog() {
    static const platform::oslog::Logger logger("network-filter-settings");
    return logger;
}

}  // namespace

std::string_view rawValue(FilterPreauthorizationStatus status) {
    switch (status) {
        case FilterPreauthorizationStatus::notRequested:
            return "notRequested";
        case FilterPreauthorizationStatus::approved:
            return "approved";
        case FilterPreauthorizationStatus::failed:
            return "failed";
    }
    return {};
}

std::string HostIsolationCommand::description() const {
    if (const auto* list = rules()) return "isolate(rules: " + std::to_string(list->size()) + ")";
    return "release";
}

void Settings::Store::save(const fnd::URL& url) const {
    const std::string path = url.path();
    settingsLog().info("Saving filter settings to %{public}s", path);
    try {
        fnd::writeFileAtomically(path, fnd::encodeJSON(*this));
    } catch (const std::exception& e) {
        settingsLog().error("Unable to save settings: %{public}@", e);
    }
}

std::string Settings::Store::description() const {
    return "Store(filterPreauthorizationStatus: " + std::string(rawValue(filterPreauthorizationStatus)) +
           ", hostIsolationCommand: " + hostIsolationCommand.description() + ")";
}

fnd::URL Settings::defaultURL() { return agentDirectory().appendingPathComponent("daemonconfig.json"); }

Settings& Settings::shared() {
    static Settings instance(defaultURL(), LoadAtCreation{});
    return instance;
}

Settings::Settings(fnd::URL url) : url_(std::move(url)) {}

Settings::Settings(fnd::URL url, LoadAtCreation) : Settings(std::move(url)) { loadOrCreate(); }

Settings::Store Settings::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void Settings::loadOrCreate(std::optional<FilterPreauthorizationStatus> status) {
    std::lock_guard lock(mutex_);
    const std::string path = url_.path();
    if (fnd::fileExists(path)) {
        try {
            store_ = fnd::decodeJSON<Store>(fnd::readFile(path));
            settingsLog().info("Loaded network filter settings: %{public}s", store_.description());
        } catch (const std::exception& e) {
            // The file stays as it is: it may be the daemon's newer format or a repairable mistake,
            // and the daemon's next save replaces it.
            settingsLog().error("Unable to reload network settings from %{public}s: %{public}@", path, e);
        }
        return;
    }
    settingsLog().info("Network filter settings file does not exist, creating with current settings");
    if (status) store_.filterPreauthorizationStatus = *status;
    store_.save(url_);
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

common::FilterPreauthorizationStatus Codable<common::FilterPreauthorizationStatus>::decode(const Decoder& decoder) {
    return decodeRawValue(
        decoder, "FilterPreauthorizationStatus",
        {common::FilterPreauthorizationStatus::notRequested, common::FilterPreauthorizationStatus::approved,
         common::FilterPreauthorizationStatus::failed},
        [](common::FilterPreauthorizationStatus status) { return common::rawValue(status); });
}

common::HostIsolationCommand Codable<common::HostIsolationCommand>::decode(const Decoder& decoder) {
    const auto keyed = decoder.keyed();
    if (keyed.oneKeyCase({"isolate", "release"}) == "isolate") {
        const auto isolate = keyed.nested("isolate").keyed();
        return common::HostIsolationCommand::isolate(isolate.decode<std::vector<common::Rule>>("rules"));
    }
    keyed.nested("release").keyed();  // must be an object; its members are ignored
    return common::HostIsolationCommand::release();
}

Value Codable<common::HostIsolationCommand>::encode(const common::HostIsolationCommand& command) {
    if (const auto* rules = command.rules()) {
        KeyedEncoder isolate;
        isolate.encode("rules", *rules);
        return oneKeyValue("isolate", std::move(isolate).finish());
    }
    return oneKeyValue("release");
}

}  // namespace tarvelon::platform::foundation
