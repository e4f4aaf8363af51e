#include "common/reporting/bugsnag_settings.h"

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

fnd::URL BugsnagSettings::fileURL() { return supportDirectory().appendingPathComponent("ErrorReporting.plist"); }

BugsnagSettings BugsnagSettings::read() {
    const std::string path = fileURL().path();
    if (!fnd::fileExists(path)) return {};
    return fnd::decodePropertyList<BugsnagSettings>(fnd::readFile(path));
}

}  // namespace tarvelon::common
