#include "platform/foundation/root_path.h"

#include <cstdlib>

namespace tarvelon::platform::foundation {

std::string rootedPath(std::string_view absolutePath) {
    const char* root = std::getenv("TARVELON_ROOT");
    std::string out = root ? root : "";
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += absolutePath;
    return out;
}

std::string systemTrustStorePath() { return rootedPath("/etc/ssl/certs/ca-certificates.crt"); }

}  // namespace tarvelon::platform::foundation
