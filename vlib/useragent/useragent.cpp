#include "vlib/useragent/useragent.h"

#include <mutex>
#include <shared_mutex>

#include "platform/gostd/format.h"

namespace tarvelon::vlib::useragent {

namespace {

struct State {
    std::shared_mutex mutex;
    std::string product = "unset";
    std::string version = "unset";
    std::string platform = "darwin";
};

State& state() {
    static State* const shared = new State;
    return *shared;
}

}  // namespace

void Initialize(std::string_view product, std::string_view version, std::string_view platform) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.product = product;
    s.version = version;
    s.platform = platform;
}

std::string Get() {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    return platform::gostd::Sprintf("%s/%s (%s; %s)", s.product, s.version, s.platform, "amd64");
}

}  // namespace tarvelon::vlib::useragent
