// Output of the inventory tools (`dscl`, `profiles`, `csrutil`) carries names and texts that
// accounts and management servers choose. Whatever it holds, each parser must end with a result,
// and a listing can never give more records than it has lines.

#include <algorithm>
#include <string>

#include "agent/macos/ds/ds.h"
#include "agent/macos/mdmprofiles/mdmprofiles.h"
#include "agent/macos/securitystatus/securitystatus.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = tarvelon::fuzz::bytesOf(data, size);
    const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;

    const auto users = tarvelon::agent::ds::parseUsers(bytes);
    tarvelon::fuzz::require(users.users.size() <= lines);
    const auto profiles = tarvelon::agent::mdmprofiles::parseProfiles(bytes);
    tarvelon::fuzz::require(profiles.profiles.size() <= lines);
    const auto status = tarvelon::agent::mdmprofiles::parseEnrollmentStatus(bytes);
    for (const auto* value : {&status.DEPEnrollment, &status.UserApproved}) {
        tarvelon::fuzz::require(*value == "true" || *value == "false" || *value == "unknown");
    }
    (void)tarvelon::agent::securitystatus::parseSIPStatus(std::string(bytes));
    return 0;
}
