#include "app/wizard/setup_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/json.h"
#include "platform/foundation/system_version.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using Kind = fnd::DecodingError::Kind;
using RegistrationState = SetupState::Agent::RegistrationState;
using testing::ThrowsDecodingError;

TEST(SetupStateModel, NewStateStartsRegisteredAtTheFirstStepWithTheRunningSystemVersion) {
    testing::TempRoot root;
    root.writeFile(fnd::kSystemVersionFile,
                   "<plist version=\"1.0\"><dict><key>ProductVersion</key><string>14.4</string></dict></plist>");
    const SetupState state;
    EXPECT_EQ(state.osMajorVersion, 14);
    EXPECT_EQ(state.currentStep, SetupStep::initialView);
    EXPECT_EQ(state.agent.registrationState, RegistrationState::registered);
    EXPECT_EQ(state.agent.extensionState, SetupState::Agent::ExtensionState{});
    EXPECT_FALSE(state.agent.isFullDiskAccessEnabled || state.environment.isManaged || state.loadedInitialAgentState ||
                 state.userRequestedExtensionInstall);
    EXPECT_FALSE(state.lastXPCError || state.agent.lastError || state.environment.lastError);
}

// A system whose version record is missing or unreadable runs as version 0, and says so once.
TEST(SetupStateModel, AMissingSystemVersionIsLoggedOnceAsAnError) {
    testing::TempRoot root;
    testing::LogCapture capture;
    EXPECT_EQ(SetupState().osMajorVersion, 0);
    root.writeFile(fnd::kSystemVersionFile, "<plist version=\"1.0\"><dict>");
    EXPECT_EQ(SetupState().osMajorVersion, 0);
    const auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::oslog::Level::error);
    EXPECT_EQ(entries[0].category, "setup-state");
    EXPECT_EQ(entries[0].message, "The operating system version is unknown: Unable to open " +
                                      root(fnd::kSystemVersionFile) + ": No such file or directory");
}

TEST(SetupStateModel, AgentIsWrittenWithItsKeysInFieldOrderAndNoAbsentError) {
    SetupState::Agent agent;
    agent.isFullDiskAccessEnabled = true;
    agent.extensionState.isInstalled = true;
    agent.extensionState.isApproved = true;
    EXPECT_EQ(
        fnd::encodeJSON(agent),
        R"({"registrationState":{"registered":{}},"isFullDiskAccessEnabled":true,"extensionState":)"
        R"({"isInstalled":true,"isApproved":true,"isNetworkFilterEnabled":false,"isFullDiskAccessEnabled":false}})");
    EXPECT_EQ(fnd::encodeJSON(SetupState::Environment{}), R"({"isManaged":false})");
}

TEST(SetupStateModel, EveryRecordRoundTrips) {
    SetupState state(13);
    state.lastXPCError = "connection interrupted";
    state.agent.registrationState = RegistrationState::error;
    state.agent.lastError = "status request failed";
    state.agent.extensionState.isNetworkFilterEnabled = true;
    state.currentStep = SetupStep::enableSystemExtensionFullDiskAccess;
    state.environment = {true, "unreadable"};
    state.loadedInitialAgentState = true;
    state.userRequestedExtensionInstall = true;
    EXPECT_EQ(fnd::decodeJSON<SetupState>(fnd::encodeJSON(state)), state);
    EXPECT_EQ(fnd::decodeJSON<SetupState>(fnd::encodeJSON(SetupState(14))), SetupState(14));
    EXPECT_EQ(fnd::decodeJSON<SetupState::Environment>(R"({"isManaged":true,"lastError":null})"),
              (SetupState::Environment{true, std::nullopt}));

    SetupState::Agent other = state.agent;
    other.extensionState.isApproved = !other.extensionState.isApproved;
    EXPECT_NE(other, state.agent);
}

TEST(SetupStateModel, OneKeyCasesNeedExactlyOneKnownKeyOverAContainer) {
    EXPECT_EQ(fnd::decodeJSON<SetupStep>(R"({"complete":{},"later":{}})"), SetupStep::complete);
    EXPECT_EQ(fnd::decodeJSON<RegistrationState>(R"({"error":{"text":"ignored"}})"), RegistrationState::error);
    for (const auto* json : {R"({"complete":{},"initialView":{}})", "{}", R"({"later":{}})"}) {
        SCOPED_TRACE(json);
        EXPECT_THAT([&] { fnd::decodeJSON<SetupStep>(json); },
                    ThrowsDecodingError(Kind::typeMismatch, std::string(fnd::kInvalidNumberOfKeys)));
    }
    EXPECT_THAT([] { fnd::decodeJSON<RegistrationState>(R"({"registering":true})"); },
                ThrowsDecodingError(Kind::typeMismatch));
    EXPECT_THAT([] { fnd::decodeJSON<SetupState::Agent>(R"({"registrationState":{"registered":{}}})"); },
                ThrowsDecodingError(Kind::keyNotFound));
}

}  // namespace
}  // namespace tarvelon::app
