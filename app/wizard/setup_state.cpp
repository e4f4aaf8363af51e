#include "app/wizard/setup_state.h"

#include <mutex>

#include "platform/foundation/system_version.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;

namespace {

using RegistrationState = SetupState::Agent::RegistrationState;

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view caseName(SetupStep step) {
    switch (step) {
        case SetupStep::initialView:
            return "initialView";
        case SetupStep::enableAgentFullDiskAccess:
            return "enableAgentFullDiskAccess";
        case SetupStep::installSystemExtension:
            return "installSystemExtension";
        case SetupStep::approveSystemExtension:
            return "approveSystemExtension";
        case SetupStep::enableNetworkFilter:
            return "enableNetworkFilter";
        case SetupStep::enableSystemExtensionFullDiskAccess:
            return "enableSystemExtensionFullDiskAccess";
        case SetupStep::complete:
            return "complete";
    }
    return "initialView";
}

std::string_view caseName(RegistrationState state) {
    switch (state) {
        case RegistrationState::notInstalled:
            return "notInstalled";
        case RegistrationState::registering:
            return "registering";
        case RegistrationState::registered:
            return "registered";
        case RegistrationState::error:
            return "error";
    }
    return "error";
}

namespace {

// The running system's major version; 0, and an error logged once per process, when the system's
// version record cannot tell it: a missing record must not pass unnoticed as version 0.
std::int64_t runningMajorVersion() {
    std::string failure;
    const std::int64_t major = fnd::operatingSystemMajorVersion(&failure);
    if (!failure.empty()) {
        static std::once_flag logged;
        std::call_once(logged, [&failure] {
            platform::oslog::Logger("setup-state")
                .error("The operating system version is unknown: %{public}s", failure);
        });
    }
    return major;
}

}  // namespace

SetupState::SetupState() : osMajorVersion(runningMajorVersion()) {}

std::string SetupState::Agent::description() const {
    const auto& e = extensionState;
    return std::string("Agent(registrationState: ") + std::string(caseName(registrationState)) +
           ", isFullDiskAccessEnabled: " + flag(isFullDiskAccessEnabled) +
           ", extensionState: ExtensionState(isInstalled: " + flag(e.isInstalled) +
           ", isApproved: " + flag(e.isApproved) + ", isNetworkFilterEnabled: " + flag(e.isNetworkFilterEnabled) +
           ", isFullDiskAccessEnabled: " + flag(e.isFullDiskAccessEnabled) +
           "), lastError: " + (lastError ? "Optional(\"" + *lastError + "\")" : std::string("nil")) + ")";
}

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

namespace {

// A one-key case without payload: the value under the case key must be a keyed container, whose
// content is not read.
template <class E>
E caseWithoutPayload(const KeyedDecoder& keyed, std::string_view found, std::initializer_list<E> cases) {
    (void)keyed.nested(found).keyed();
    for (const E value : cases) {
        if (app::caseName(value) == found) return value;
    }
    keyed.decoder().fail(DecodingError::Kind::dataCorrupted, "Unknown case " + std::string(found));
}

}  // namespace

app::SetupStep Codable<app::SetupStep>::decode(const Decoder& decoder) {
    using S = app::SetupStep;
    const KeyedDecoder keyed = decoder.keyed();
    const auto found = keyed.oneKeyCase({"initialView", "enableAgentFullDiskAccess", "installSystemExtension",
                                         "approveSystemExtension", "enableNetworkFilter",
                                         "enableSystemExtensionFullDiskAccess", "complete"});
    return caseWithoutPayload<S>(
        keyed, found,
        {S::initialView, S::enableAgentFullDiskAccess, S::installSystemExtension, S::approveSystemExtension,
         S::enableNetworkFilter, S::enableSystemExtensionFullDiskAccess, S::complete});
}

app::SetupState::Agent::RegistrationState Codable<app::SetupState::Agent::RegistrationState>::decode(
    const Decoder& decoder) {
    using R = app::SetupState::Agent::RegistrationState;
    const KeyedDecoder keyed = decoder.keyed();
    const auto found = keyed.oneKeyCase({"notInstalled", "registering", "registered", "error"});
    return caseWithoutPayload<R>(keyed, found, {R::notInstalled, R::registering, R::registered, R::error});
}

}  // namespace tarvelon::platform::foundation
