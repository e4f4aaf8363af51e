#pragma once

#include <string_view>
#include <tuple>

#include "platform/foundation/coding.h"

namespace tarvelon::common {

// The local tamper-protection choice. Anything but `unspecified` overrides the portal's setting.
// Coded as its text, matched exactly ("Enabled" is not a status).
enum class TamperProtectionUserStatus { unspecified, enabled, disabled };

std::string_view text(TamperProtectionUserStatus status);

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {
template <>
struct Codable<common::TamperProtectionUserStatus> {
    static common::TamperProtectionUserStatus decode(const Decoder& decoder);
    static Value encode(common::TamperProtectionUserStatus status) { return Value(common::text(status)); }
};
}  // namespace tarvelon::platform::foundation

namespace tarvelon::common {

// What the extension reports when asked: the user's choice beside the portal's setting (false
// while the extension holds no monitoring configuration).
struct TamperProtectionStatus {
    TamperProtectionUserStatus userStatus = TamperProtectionUserStatus::unspecified;
    bool enabledFromPortal = false;

    // Whether tamper protection is in force: the user's choice when made, else the portal's.
    bool isEnabled() const;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("userStatus", &TamperProtectionStatus::userStatus),
                          field("enabledFromPortal", &TamperProtectionStatus::enabledFromPortal)};
    }

    friend bool operator==(const TamperProtectionStatus&, const TamperProtectionStatus&) = default;
};

}  // namespace tarvelon::common
