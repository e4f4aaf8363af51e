#include "common/reporting/bugsnag_settings.h"

#include <algorithm>
#include <cctype>

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

bool BugsnagSettings::hasWellFormedAPIKey() const {
    return !apiKey.empty() && std::all_of(apiKey.begin(), apiKey.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

fnd::URL BugsnagSettings::fileURL() { return supportDirectory().appendingPathComponent("ErrorReporting.plist"); }

BugsnagSettings BugsnagSettings::read() {
    const std::string path = fileURL().path();
    if (!fnd::fileExists(path)) return {};
    return fnd::decodePropertyList<BugsnagSettings>(fnd::readFile(path));
}

}  // namespace tarvelon::common
