#pragma once

// The privacy overrides that the management server imposes on our own and Defender's
// applications, from the system's MDM overrides property list.

#include <map>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::mdmoverrides {

namespace gostd = platform::gostd;

// The bundle identifiers looked up, in order.
inline constexpr const char* kBundleIdentifiers[] = {"com.tarvelon.app", "com.tarvelon.sysext",
                                                     "com.microsoft.dlp.daemon", "com.microsoft.wdav",
                                                     "com.microsoft.wdav.epsext"};

// JSON key "data": bundle identifier to its override entries (free-form property-list values).
struct MDMOverrides {
    std::map<std::string, std::vector<vlib::json::Value>> Data;

    static constexpr auto jsonFields() { return vlib::json::fields(&MDMOverrides::Data, "data"); }
};

// The entries of the five identifiers present at the file's top level: a dictionary gives its
// values (the service names are dropped), an array its elements, anything else itself. Failures:
// the file's examination as is (a missing file stays recognisable with `is(notExist)`), "failed to
// read file %s: %w", "failed to decode plist: %w".
gostd::Result<MDMOverrides> GetEntriesForFile(const std::string& path);

}  // namespace tarvelon::agent::mdmoverrides
