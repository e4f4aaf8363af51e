#pragma once

// The setup wizard's state model. The wizard application keeps its progress in a SetupState; the
// daemon's wizard service answers two of its requests with parts of it (`SetupState::Agent`,
// `SetupState::Environment`), so the keys and case names below are part of that XPC interface.
// Records are coded with their field names as keys, in field order, absent texts left out; the
// enumerations with one key naming the case over an empty container.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/coding.h"

namespace tarvelon::app {

// The wizard's current step, in the order the wizard goes through them.
enum class SetupStep {
    initialView,
    enableAgentFullDiskAccess,
    installSystemExtension,
    approveSystemExtension,
    enableNetworkFilter,
    enableSystemExtensionFullDiskAccess,
    complete,
};
std::string_view caseName(SetupStep step);

struct SetupState {
    struct Agent {
        // The agent's enrolment. A failure's text belongs in `lastError`, not in `error`.
        enum class RegistrationState { notInstalled, registering, registered, error };

        struct ExtensionState {
            bool isInstalled = false;
            bool isApproved = false;
            bool isNetworkFilterEnabled = false;
            bool isFullDiskAccessEnabled = false;

            static constexpr auto codingFields() {
                using platform::foundation::field;
                return std::tuple{field("isInstalled", &ExtensionState::isInstalled),
                                  field("isApproved", &ExtensionState::isApproved),
                                  field("isNetworkFilterEnabled", &ExtensionState::isNetworkFilterEnabled),
                                  field("isFullDiskAccessEnabled", &ExtensionState::isFullDiskAccessEnabled)};
            }
            friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
        };

        RegistrationState registrationState = RegistrationState::registered;
        bool isFullDiskAccessEnabled = false;
        ExtensionState extensionState;
        std::optional<std::string> lastError;

        static constexpr std::string_view xpcTypeName = "Agent";
        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("registrationState", &Agent::registrationState),
                              field("isFullDiskAccessEnabled", &Agent::isFullDiskAccessEnabled),
                              field("extensionState", &Agent::extensionState), field("lastError", &Agent::lastError)};
        }
        // The record as log lines show it: every field with its value.
        std::string description() const;
        friend bool operator==(const Agent&, const Agent&) = default;
    };

    struct Environment {
        bool isManaged = false;
        std::optional<std::string> lastError;

        static constexpr std::string_view xpcTypeName = "Environment";
        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("isManaged", &Environment::isManaged), field("lastError", &Environment::lastError)};
        }
        friend bool operator==(const Environment&, const Environment&) = default;
    };

    // A new state: `osMajorVersion` is the running system's major version, read anew for each value.
    SetupState();
    // A new state for the given system version.
    explicit SetupState(std::int64_t osMajorVersion) : osMajorVersion(osMajorVersion) {}

    std::optional<std::string> lastXPCError;
    Agent agent;
    SetupStep currentStep = SetupStep::initialView;
    Environment environment;
    bool loadedInitialAgentState = false;
    std::int64_t osMajorVersion = 0;
    bool userRequestedExtensionInstall = false;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("lastXPCError", &SetupState::lastXPCError),
                          field("agent", &SetupState::agent),
                          field("currentStep", &SetupState::currentStep),
                          field("environment", &SetupState::environment),
                          field("loadedInitialAgentState", &SetupState::loadedInitialAgentState),
                          field("osMajorVersion", &SetupState::osMajorVersion),
                          field("userRequestedExtensionInstall", &SetupState::userRequestedExtensionInstall)};
    }
    friend bool operator==(const SetupState&, const SetupState&) = default;
};

std::string_view caseName(SetupState::Agent::RegistrationState state);

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

template <>
struct Codable<app::SetupStep> {
    static app::SetupStep decode(const Decoder& decoder);
    static Value encode(app::SetupStep step) { return oneKeyValue(std::string(app::caseName(step))); }
};

template <>
struct Codable<app::SetupState::Agent::RegistrationState> {
    static app::SetupState::Agent::RegistrationState decode(const Decoder& decoder);
    static Value encode(app::SetupState::Agent::RegistrationState state) {
        return oneKeyValue(std::string(app::caseName(state)));
    }
};

// Decoding fills every field from the container; the system version is not read for it.
template <>
struct Codable<app::SetupState> {
    static app::SetupState decode(const Decoder& decoder) {
        return decodeFields(decoder, app::SetupState::codingFields(), app::SetupState(0));
    }
    static Value encode(const app::SetupState& state) { return encodeFields(state, app::SetupState::codingFields()); }
};

}  // namespace tarvelon::platform::foundation
