#include "common/config/tamper_protection_status.h"

#include <string>

namespace tarvelon::common {

std::string_view text(TamperProtectionUserStatus status) {
    switch (status) {
        case TamperProtectionUserStatus::unspecified:
            return "unspecified";
        case TamperProtectionUserStatus::enabled:
            return "enabled";
        case TamperProtectionUserStatus::disabled:
            return "disabled";
    }
    return "unspecified";
}

bool TamperProtectionStatus::isEnabled() const {
    switch (userStatus) {
        case TamperProtectionUserStatus::enabled:
            return true;
        case TamperProtectionUserStatus::disabled:
            return false;
        case TamperProtectionUserStatus::unspecified:
            break;
    }
    return enabledFromPortal;
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

common::TamperProtectionUserStatus Codable<common::TamperProtectionUserStatus>::decode(const Decoder& decoder) {
    return decodeRawValue(decoder, "TamperProtectionUserStatus",
                          {common::TamperProtectionUserStatus::unspecified, common::TamperProtectionUserStatus::enabled,
                           common::TamperProtectionUserStatus::disabled},
                          [](common::TamperProtectionUserStatus status) { return common::text(status); });
}

}  // namespace tarvelon::platform::foundation
