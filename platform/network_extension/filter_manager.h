#pragma once

// The system's content-filter manager, standing in for the platform's: the filter configuration of
// this machine lives in the system preferences, here a JSON file under the root folder
// (rootedPath("/var/db/tarvelon/content_filter.json")). A manager object holds a copy of it: load
// reads the saved configuration, save writes the object's values back.
//
// Loading fails on a preferences file that cannot be read or is malformed (tests write one that is
// not JSON); saving fails when the file cannot be written (tests put a regular file where its
// folder should be, which a missing file still loads from).

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/coding.h"
#include "platform/foundation/typed_error.h"

namespace tarvelon::platform::network_extension {

// The platform's filter-manager error codes.
enum class FilterManagerErrorCode {
    configurationInvalid = 1,
    configurationDisabled = 2,
    configurationStale = 3,
    configurationCannotBeRemoved = 4,
    configurationPermissionDenied = 5,
    configurationInternalError = 6,
};
using FilterManagerError = foundation::TypedError<FilterManagerErrorCode>;

struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    static constexpr auto codingFields() {
        return std::tuple{foundation::field("filterSockets", &FilterProviderConfiguration::filterSockets),
                          foundation::field("filterPackets", &FilterProviderConfiguration::filterPackets)};
    }
    friend bool operator==(const FilterProviderConfiguration&, const FilterProviderConfiguration&) = default;
};

// Every member is safe to call from any thread; load and save do their file work outside the lock.
class FilterManager {
public:
    // The process's one manager, over the default preferences file.
    static FilterManager& sharedManager();
    static std::string defaultPreferencesPath();

    explicit FilterManager(std::string preferencesPath);

    // Replaces this object's values with the saved configuration (none saved: disabled, no provider
    // configuration, no description). Throws FilterManagerError; then nothing has changed.
    void loadFromPreferences();
    // Saves this object's values. An enabled configuration needs a provider configuration
    // (configurationInvalid otherwise). Throws FilterManagerError.
    void saveToPreferences();

    bool isEnabled() const;
    void setEnabled(bool enabled);
    std::optional<FilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration);
    std::string localizedDescription() const;
    void setLocalizedDescription(std::string description);

    const std::string& preferencesPath() const { return path_; }

private:
    struct Values {
        bool enabled = false;
        std::optional<FilterProviderConfiguration> providerConfiguration;
        std::string localizedDescription;
    };

    const std::string path_;
    mutable std::mutex mutex_;  // guards values_
    Values values_;
};

}  // namespace tarvelon::platform::network_extension
