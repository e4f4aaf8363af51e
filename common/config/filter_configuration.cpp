#include "common/config/filter_configuration.h"

namespace tarvelon::common {

namespace ne = platform::network_extension;

FilterConfiguration& FilterConfiguration::shared() {
    static FilterConfiguration instance(ne::FilterManager::sharedManager());
    return instance;
}

FilterConfiguration::FilterConfiguration(ne::FilterManager& filterManager) : filterManager_(filterManager) {}

void FilterConfiguration::enable() {
    filterManager_.loadFromPreferences();
    {
        std::lock_guard lock(mutex_);
        filterManager_.setEnabled(true);
        ne::FilterProviderConfiguration provider;
        provider.filterSockets = true;
        provider.filterPackets = false;
        filterManager_.setProviderConfiguration(provider);
        filterManager_.setLocalizedDescription("Tarvelon");
    }
    filterManager_.saveToPreferences();
}

}  // namespace tarvelon::common
