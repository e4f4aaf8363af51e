#pragma once

#include <string>
#include <string_view>

namespace tarvelon::platform::foundation {

// Maps an absolute path of the system ("/Library/Application Support/Tarvelon", "/bin/launchctl")
// under the root folder named by the environment variable TARVELON_ROOT; with the variable unset or
// empty the path is unchanged. This is the only reader of that variable.
std::string rootedPath(std::string_view absolutePath);

// The system's trusted certificate authorities as one PEM file, under the root like every system
// path: what a TLS client trusts when it is given no authorities of its own.
std::string systemTrustStorePath();

}  // namespace tarvelon::platform::foundation
