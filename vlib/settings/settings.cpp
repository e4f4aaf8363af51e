#include "vlib/settings/settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvelon::vlib::settings {

namespace {

// Every record ever configured stays here, so references handed out by `Get` never dangle.
struct Store {
    std::mutex mutex;
    std::vector<std::unique_ptr<const Settings>> records;
    std::atomic<const Settings*> current{nullptr};

    Store() {
        records.push_back(std::make_unique<const Settings>());
        current.store(records.back().get());
    }
};

Store& store() {
    static Store* const shared = new Store;
    return *shared;
}

}  // namespace

const Settings& Get() { return *store().current.load(std::memory_order_acquire); }

void Configure(Settings settings) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.records.push_back(std::make_unique<const Settings>(std::move(settings)));
    s.current.store(s.records.back().get(), std::memory_order_release);
}

}  // namespace tarvelon::vlib::settings
