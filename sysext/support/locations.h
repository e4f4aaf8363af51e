#pragma once

// Where the extension finds its version, its Mach service, the support folder and the installed
// application. Each is computed anew on every call; none creates anything, fails or logs.

#include <optional>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/url.h"

namespace tarvelon::sysext {

// "NEMachServiceName" of the bundle's "NetworkExtension" dictionary, when both are there and the
// name is a text.
std::optional<std::string> machServiceName(const platform::foundation::Bundle& bundle);

// /Library/Application Support/Tarvelon, whether or not it exists.
platform::foundation::URL supportDirectory();

// The bundle at /Applications/Tarvelon.app; none when there is no folder there.
std::optional<platform::foundation::Bundle> installedAppBundle();

}  // namespace tarvelon::sysext
