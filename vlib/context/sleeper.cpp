#include "vlib/context/sleeper.h"

namespace tarvelon::vlib::context {

std::optional<gostd::Error> SystemSleeper::Sleep(const Context& context, Clock::duration duration) {
    return context.WaitFor(duration);
}

Sleeper& systemSleeper() {
    static SystemSleeper* const sleeper = new SystemSleeper;
    return *sleeper;
}

}  // namespace tarvelon::vlib::context
