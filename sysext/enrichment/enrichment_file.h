#pragma once

// How the enrichment components meet the executables they read: the modification date that tells
// whether a cached result still holds, and an open that never waits. An executable's path can
// name a FIFO or a device; opening or reading one must not stall the component, and with it every
// export that waits for its results.

#include <optional>
#include <string>

#include "platform/foundation/date.h"
#include "platform/foundation/file_descriptor.h"

namespace tarvelon::sysext {

// The modification date of the item at the path (links followed), with nanoseconds; none when its
// attributes cannot be read.
std::optional<platform::foundation::Date> fileModificationDate(const std::string& path);

// The file opened for reading without waiting (O_NONBLOCK, close-on-exec), or an invalid
// descriptor when it cannot be opened or is not a regular file. Reads then behave as usual, since
// regular files never block on O_NONBLOCK.
platform::foundation::FileDescriptor openRegularFile(const std::string& path);

}  // namespace tarvelon::sysext
