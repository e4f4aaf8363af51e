#include "platform/network_extension/filter_manager.h"

#include <cerrno>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::network_extension {

namespace fnd = foundation;

namespace {

// The saved form: {"enabled", "localizedDescription", "providerConfiguration": {"filterSockets",
// "filterPackets"}}.
struct SavedConfiguration {
    bool enabled = false;
    std::optional<std::string> localizedDescription;
    std::optional<FilterProviderConfiguration> providerConfiguration;
    static constexpr auto codingFields() {
        return std::tuple{fnd::field("enabled", &SavedConfiguration::enabled),
                          fnd::field("localizedDescription", &SavedConfiguration::localizedDescription),
                          fnd::field("providerConfiguration", &SavedConfiguration::providerConfiguration)};
    }
};

std::string describe(FilterManagerErrorCode code) {
    switch (code) {
        case FilterManagerErrorCode::configurationInvalid:
            return "The configuration is invalid";
        case FilterManagerErrorCode::configurationDisabled:
            return "The configuration is disabled";
        case FilterManagerErrorCode::configurationStale:
            return "The configuration is stale";
        case FilterManagerErrorCode::configurationCannotBeRemoved:
            return "The configuration cannot be removed";
        case FilterManagerErrorCode::configurationPermissionDenied:
            return "Permission denied";
        case FilterManagerErrorCode::configurationInternalError:
            return "Internal error";
    }
    return "Unknown error";
}

[[noreturn]] void fail(FilterManagerErrorCode code, const std::string& cause) {
    throw FilterManagerError(
        code, describe(code) + " (NEFilterErrorDomain error " + std::to_string(static_cast<int>(code)) + "): " + cause);
}

FilterManagerErrorCode codeForFileError(const fnd::FileError& e) {
    return e.errorNumber() == EACCES || e.errorNumber() == EPERM ? FilterManagerErrorCode::configurationPermissionDenied
                                                                 : FilterManagerErrorCode::configurationInternalError;
}

}  // namespace

FilterManager& FilterManager::sharedManager() {
    static FilterManager manager(defaultPreferencesPath());
    return manager;
}

std::string FilterManager::defaultPreferencesPath() { return fnd::rootedPath("/var/db/tarvelon/content_filter.json"); }

FilterManager::FilterManager(std::string preferencesPath) : path_(std::move(preferencesPath)) {}

void FilterManager::loadFromPreferences() {
    Values loaded;
    if (fnd::fileExists(path_)) {
        SavedConfiguration saved;
        try {
            saved = fnd::decodeJSON<SavedConfiguration>(fnd::readFile(path_));
        } catch (const fnd::FileError& e) {
            fail(codeForFileError(e), e.what());
        } catch (const fnd::DecodingError& e) {
            fail(FilterManagerErrorCode::configurationInternalError,
                 "the saved configuration in " + path_ + " is malformed: " + e.what());
        }
        loaded.enabled = saved.enabled;
        loaded.localizedDescription = saved.localizedDescription.value_or("");
        loaded.providerConfiguration = saved.providerConfiguration;
    }
    std::lock_guard lock(mutex_);
    values_ = std::move(loaded);
}

void FilterManager::saveToPreferences() {
    Values values;
    {
        std::lock_guard lock(mutex_);
        values = values_;
    }
    if (values.enabled && !values.providerConfiguration) {
        fail(FilterManagerErrorCode::configurationInvalid, "an enabled filter needs a provider configuration");
    }
    SavedConfiguration saved;
    saved.enabled = values.enabled;
    if (!values.localizedDescription.empty()) saved.localizedDescription = values.localizedDescription;
    saved.providerConfiguration = values.providerConfiguration;
    try {
        const auto slash = path_.rfind('/');
        if (slash != std::string::npos && slash > 0) fnd::createDirectories(path_.substr(0, slash));
        fnd::writeFileAtomically(path_, fnd::encodeJSON(saved), 0644);
    } catch (const fnd::FileError& e) {
        fail(codeForFileError(e), e.what());
    }
}

bool FilterManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return values_.enabled;
}

void FilterManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    values_.enabled = enabled;
}

std::optional<FilterProviderConfiguration> FilterManager::providerConfiguration() const {
    std::lock_guard lock(mutex_);
    return values_.providerConfiguration;
}

void FilterManager::setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    values_.providerConfiguration = configuration;
}

std::string FilterManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return values_.localizedDescription;
}

void FilterManager::setLocalizedDescription(std::string description) {
    std::lock_guard lock(mutex_);
    values_.localizedDescription = std::move(description);
}

}  // namespace tarvelon::platform::network_extension
