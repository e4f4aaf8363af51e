#include "common/config/tamper_protection_status.h"

#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Status = TamperProtectionUserStatus;

TEST(TamperProtectionStatus, UserStatusIsCodedAsItsExactText) {
    for (const auto& [status, text] :
         {std::pair{Status::unspecified, "unspecified"}, std::pair{Status::enabled, "enabled"},
          std::pair{Status::disabled, "disabled"}}) {
        EXPECT_EQ(fnd::encodeValue(status), fnd::Value(text));
        EXPECT_EQ(fnd::decodeValue<Status>(fnd::Value(text)), status);
    }
    for (const fnd::Value& bad :
         {fnd::Value("Enabled"), fnd::Value("ENABLED"), fnd::Value(""), fnd::Value(1), fnd::Value(true)}) {
        EXPECT_THROW(fnd::decodeValue<Status>(bad), fnd::DecodingError) << fnd::writeJSON(bad);
    }
}

TEST(TamperProtectionStatus, IsEnabledPrefersTheUsersChoice) {
    struct Case {
        Status user;
        bool portal;
        bool enabled;
    };
    const Case cases[] = {
        {Status::unspecified, true, true}, {Status::unspecified, false, false}, {Status::disabled, true, false},
        {Status::disabled, false, false},  {Status::enabled, false, true},      {Status::enabled, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((TamperProtectionStatus{c.user, c.portal}.isEnabled()), c.enabled) << text(c.user) << " " << c.portal;
    }
    // Without a monitoring configuration the portal's side is off.
    EXPECT_FALSE(TamperProtectionStatus{}.isEnabled());
}

TEST(TamperProtectionStatus, BothKeysAreRequired) {
    const TamperProtectionStatus status{Status::disabled, true};
    EXPECT_EQ(fnd::encodeJSON(status), R"({"userStatus":"disabled","enabledFromPortal":true})");
    EXPECT_EQ(fnd::decodePropertyList<TamperProtectionStatus>(fnd::encodePropertyList(status)), status);
    for (const char* document : {R"({"userStatus":"enabled"})", R"({"enabledFromPortal":false})",
                                 R"({"userStatus":"Enabled","enabledFromPortal":false})",
                                 R"({"userStatus":"enabled","enabledFromPortal":null})"}) {
        EXPECT_THROW(fnd::decodeJSON<TamperProtectionStatus>(document), fnd::DecodingError) << document;
    }
}

}  // namespace
}  // namespace tarvelon::common
