#include "platform/foundation/date.h"

#include <chrono>

namespace tarvelon::platform::foundation {

Date Date::now() {
    using namespace std::chrono;
    const auto since1970 = duration_cast<duration<double>>(system_clock::now().time_since_epoch());
    return fromUnixTime(since1970.count());
}

}  // namespace tarvelon::platform::foundation
