#include "sysext/support/locations.h"

#include <sys/stat.h>

#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

std::optional<std::string> machServiceName(const fnd::Bundle& bundle) {
    return common::DaemonToExtension::machServiceName(bundle);
}

fnd::URL supportDirectory() { return common::supportDirectory(); }

std::optional<fnd::Bundle> installedAppBundle() {
    const std::string path = fnd::rootedPath("/Applications") + "/Tarvelon.app";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return fnd::Bundle(path);
}

}  // namespace tarvelon::sysext
