#pragma once

// How the shared records travel on the typed routes: the short type names that identify them on
// a route, and the form of a map keyed by payload records.

#include "common/config/edr_config.h"
#include "common/config/siem_metrics.h"
#include "common/config/tamper_protection_status.h"
#include "common/payloads/event_payload.h"
#include "platform/foundation/coding.h"
#include "platform/xpc/route.h"

namespace tarvelon::platform::xpc {

template <>
struct TypeName<common::EventPayload> {
    static std::string name() { return "EventPayload"; }
};
template <>
struct TypeName<common::EDRConfig> {
    static std::string name() { return "EDRConfig"; }
};
template <>
struct TypeName<common::SIEMMetrics> {
    static std::string name() { return "SIEMMetrics"; }
};
template <>
struct TypeName<common::TamperProtectionUserStatus> {
    static std::string name() { return "TamperProtectionUserStatus"; }
};
template <>
struct TypeName<common::TamperProtectionStatus> {
    static std::string name() { return "TamperProtectionStatus"; }
};

}  // namespace tarvelon::platform::xpc

namespace tarvelon::platform::foundation {

// Upload results are keyed by records, so they travel as one list alternating key and value:
// [payload, attempt, payload, attempt, ...], in no fixed order. A list of odd length fails to read;
// when a payload repeats, its last attempt wins.
template <>
struct Codable<common::UploadResults> {
    static common::UploadResults decode(const Decoder& decoder);
    static Value encode(const common::UploadResults& results);
};

}  // namespace tarvelon::platform::foundation
