#pragma once

#include <mutex>

#include "platform/network_extension/filter_manager.h"

namespace tarvelon::common {

// Writes the system's content-filter configuration that turns on the extension's network filter.
// Saving an enabled configuration is also how the daemon preauthorises the filter.
class FilterConfiguration {
public:
    // The process's instance, over the system's shared filter manager.
    static FilterConfiguration& shared();

    explicit FilterConfiguration(platform::network_extension::FilterManager& filterManager);

    // Loads the saved configuration, enables it with a new provider configuration that filters
    // sockets and not packets and the description "Tarvelon", and saves it. Throws the manager's
    // FilterManagerError unchanged; a failed load touches nothing.
    void enable();

    // Callers may load the manager and read its state themselves, outside the component.
    platform::network_extension::FilterManager& filterManager() const { return filterManager_; }

private:
    platform::network_extension::FilterManager& filterManager_;
    // Keeps the steps between loading and saving of concurrent calls from interleaving.
    std::mutex mutex_;
};

}  // namespace tarvelon::common
