#include "agent/disable/disable.h"

namespace tarvelon::agent::disable {

namespace gostd = platform::gostd;

const gostd::Error& Kind() {
    static const gostd::Error marker("refused for good");
    return marker;
}

gostd::Error Error(const gostd::Error& held) {
    // The held error comes first, so unwrapping one level yields it; the marker only tags the kind.
    return gostd::Error(held.text(), gostd::ErrorKind::other, {held, Kind()});
}

}  // namespace tarvelon::agent::disable
