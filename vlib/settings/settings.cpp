#include "vlib/settings/settings.h"

#include <atomic>

namespace tarvelon::vlib::settings {

namespace {

std::atomic<const Settings*>& current() {
    static std::atomic<const Settings*> settings{new Settings};
    return settings;
}

}  // namespace

const Settings& Get() { return *current().load(std::memory_order_acquire); }

void Configure(Settings settings) {
    // The previous record is deliberately leaked: readers may still hold references to it.
    current().store(new Settings(std::move(settings)), std::memory_order_release);
}

}  // namespace tarvelon::vlib::settings
