#include "sysext/locations.h"

#include <sys/stat.h>

#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::sysext {

namespace fd = platform::foundation;

std::optional<std::string> shortVersion(const fd::Bundle& bundle) {
    const fd::Value* version = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
    if (version == nullptr || version->kind() != fd::Value::Kind::string) return std::nullopt;
    return version->asString();
}

std::optional<std::string> machServiceName(const fd::Bundle& bundle) {
    return common::DaemonToExtension::machServiceName(bundle);
}

fd::URL supportDirectory() { return common::supportDirectory(); }

std::optional<fd::Bundle> installedAppBundle() {
    const std::string path = fd::rootedPath("/Applications") + "/Tarvelon.app";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return fd::Bundle(path);
}

}  // namespace tarvelon::sysext
