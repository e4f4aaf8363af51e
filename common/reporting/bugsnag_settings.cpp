#include "common/reporting/bugsnag_settings.h"

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {

namespace fs = platform::foundation;

fs::URL BugsnagSettings::fileURL() { return supportDirectory().appendingPathComponent("ErrorReporting.plist"); }

BugsnagSettings BugsnagSettings::read() {
    const std::string path = fileURL().path();
    if (!fs::fileExists(path)) return {};
    return fs::decodePropertyList<BugsnagSettings>(fs::readFile(path));
}

}  // namespace tarvelon::common
