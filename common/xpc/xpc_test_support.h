#pragma once

// Fixtures shared by the route tests: payload records with awkward URLs and dates, a
// configuration, and this test program's entry in the signing database.

#include <string>

#include "common/config/edr_config.h"
#include "common/payloads/event_payload.h"
#include "platform/foundation/url.h"
#include "platform/security/code_signing.h"
#include "testing/fake_code_identities.h"

namespace tarvelon::common::test {

inline EventPayload payload(int n) {
    namespace fnd = platform::foundation;
    return EventPayload{
        .url = fnd::URL::fileURL("/Library/Application Support/Tarvelon/TarvelonAgent/events/events_2024-05-01_" +
                                 std::to_string(n) + "_9F3A.json.zst"),
        .eventCount = 1000 + n,
        .size = 123456 + n,
        .signature = "q+/Zk8w1PnVv0eG2yQ==",
        .isCompressed = n % 2 == 0,
        .createdAt = fnd::Date{736339207.1234567 + n / 3.0}};
}

inline EDRConfig configuration() {
    EDRConfig config;
    config.configVersion = "42";
    config.settings.beaconInterval = 90;
    config.settings.uploadChunkSize = 25;
    config.settings.siemMonitoredSubsystems = {"com.apple.securityd", "com.tarvelon"};
    config.labelHashesByRuleset = {{"default_rules", "abc"}, {"extra", "def"}};
    return config;
}

// Signs this test program for a team (none: signed without a team identifier).
inline void signThisProgram(std::optional<std::string> team) {
    platform::security::SigningDatabase::write(
        {{"/proc/self/exe", testing::teamSignature("com.tarvelon.common-tests", std::move(team))}});
}

}  // namespace tarvelon::common::test
