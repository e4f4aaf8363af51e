#pragma once

// The operating system's version record, "/System/Library/CoreServices/SystemVersion.plist": the
// file that `sw_vers` prints and that processes take their operating-system version from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace tarvelon::platform::foundation {

inline constexpr std::string_view kSystemVersionFile = "/System/Library/CoreServices/SystemVersion.plist";

// The record under the root folder `root` ("" for the real root); throws the read's FileError or
// the parse's DecodingError.
Value readSystemVersion(std::string_view root);

// A text member of the record ("ProductVersion"); empty when missing or not a text.
std::string systemVersionText(const Value& record, std::string_view key);

// The major number of a product version text ("14" of "14.2.1"); none when it does not start with
// digits.
std::optional<std::int64_t> majorVersionNumber(std::string_view productVersion);

// The running system's major version from the record under the rooted path; 0 when the record
// cannot be read or names no version, with the reason in `failure` when one is asked for.
std::int64_t operatingSystemMajorVersion(std::string* failure = nullptr);

}  // namespace tarvelon::platform::foundation
