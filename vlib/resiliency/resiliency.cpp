#include "vlib/resiliency/resiliency.h"

namespace tarvelon::vlib::resiliency {

gostd::Result<void> ConstantBackoffWithContext(const context::Context& context, int attempts,
                                               std::chrono::nanoseconds pause,
                                               const std::function<gostd::Result<void>()>& operation,
                                               context::Sleeper& sleeper) {
    gostd::Result<void> result;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        result = operation();
        if (result || attempt == attempts) return result;
        if (auto ended = sleeper.Sleep(context, pause)) return gostd::Unexpected(*ended);
    }
    return result;
}

}  // namespace tarvelon::vlib::resiliency
