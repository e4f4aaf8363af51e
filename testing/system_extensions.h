#pragma once

// Tests' hand on the system-extension manager stand-in: lay out its record and policy, and act as
// the user who approves a waiting extension.

#include <string>

#include "platform/system_extensions/system_extensions.h"

namespace tarvelon::testing {

inline void writeSystemExtensionsState(const platform::system_extensions::SystemExtensionsState& state) {
    platform::system_extensions::SystemExtensionManager().writeState(state);
}

inline platform::system_extensions::SystemExtensionsState systemExtensionsState() {
    return platform::system_extensions::SystemExtensionManager().readState();
}

// Enables every copy of the identifier that awaits the user's approval.
inline void approveSystemExtension(const std::string& identifier) {
    auto state = systemExtensionsState();
    for (auto& copy : state.extensions) {
        if (copy.identifier == identifier && copy.awaitingUserApproval) {
            copy.awaitingUserApproval = false;
            copy.enabled = true;
        }
    }
    writeSystemExtensionsState(state);
}

}  // namespace tarvelon::testing
