#include "common/locations/shared_locations.h"

#include "platform/foundation/root_path.h"

namespace tarvelon::common {

using platform::foundation::URL;

namespace {
URL applicationSupportDirectory() {
    return URL::fileURL(platform::foundation::rootedPath("/Library/Application Support"), true);
}
}  // namespace

URL supportDirectory() { return applicationSupportDirectory().appendingPathComponent("Tarvelon", true); }

URL agentDirectory() { return supportDirectory().appendingPathComponent("TarvelonAgent", true); }

URL mdmOverridesFile() {
    return applicationSupportDirectory()
        .appendingPathComponent("com.apple.TCC", true)
        .appendingPathComponent("MDMOverrides.plist");
}

}  // namespace tarvelon::common
