#include "updater/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/matchers.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::updater {
namespace {

namespace gostd = platform::gostd;
using tarvelon::testing::FailsWith;
using ::testing::Contains;

// The layout launchd prints, with a nested section whose state line comes last.
constexpr const char* kReport = R"(system/com.tarvelon.TarvelonAgent = {
	active count = 1
	path = /Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist
	type = LaunchDaemon
	state = running

	program = /Applications/Tarvelon.app/Contents/MacOS/TarvelonAgent
	arguments = {
		/Applications/Tarvelon.app/Contents/MacOS/TarvelonAgent
	}

	event triggers = {
		com.tarvelon.trigger => {
			keepalive = 1
			state = active
		}
	}
}
)";

TEST(LaunchctlReport, LastMatchingLineWinsAndOtherTextGivesEmptyFields) {
    service::LaunchCTLService parsed;
    ASSERT_TRUE(parsed.UnmarshalText(kReport));
    EXPECT_EQ(parsed.Path, "/Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist");
    EXPECT_EQ(parsed.Type, "LaunchDaemon");
    EXPECT_EQ(parsed.State, "active");
    EXPECT_EQ(parsed.Program, "/Applications/Tarvelon.app/Contents/MacOS/TarvelonAgent");

    service::LaunchCTLService other;
    ASSERT_TRUE(other.UnmarshalText("Could not find service \"x\" in domain for system\n  statex = 1\n"));
    EXPECT_EQ(other.State, "");
    EXPECT_THAT(other.UnmarshalText(""), FailsWith("empty text input"));
}

TEST(LaunchctlReport, PrintRefusesOtherLabelsAndWrapsFailures) {
    vlib::command::FakeRunner runner;
    const auto context = vlib::context::Background();
    EXPECT_THAT(service::launchctlPrint(context, "com.example.other", runner),
                FailsWith("input label com.example.other not allowed"));
    EXPECT_TRUE(runner.calls().empty());

    runner.script(gostd::Unexpected(gostd::Error("unable to execute launchctl: exit status 113")));
    EXPECT_THAT(service::Status(context, kUpdaterServiceLabel, runner),
                FailsWith("failed to get launchctl output: unable to execute launchctl: exit status 113"));
    runner.script(std::string());
    EXPECT_THAT(service::Status(context, kAgentServiceLabel, runner),
                FailsWith("failed to unmarshal launchctl command output: empty text input"));
    runner.script(std::string(kReport));
    EXPECT_EQ(service::Status(context, kAgentServiceLabel, runner).value(), "active");
    ASSERT_EQ(runner.calls().size(), 3u);
    EXPECT_EQ(runner.calls()[2].command.program, "launchctl");
    EXPECT_EQ(runner.calls()[2].command.args, (std::vector<std::string>{"print", "system/com.tarvelon.TarvelonAgent"}));
}

TEST(ServiceHealth, AFailedLookupKeepsTheEntryWithAnEmptyState) {
    vlib::log::fakes::LogCapture capture;
    std::atomic<int> calls{0};
    health::Services services;
    health::getServices(
        vlib::context::Background(),
        [&calls](const vlib::context::Context&, const std::string& label) -> gostd::Result<std::string> {
            ++calls;
            if (label == kAgentServiceLabel) return gostd::Unexpected(gostd::Error("no launchctl"));
            return std::string("running");
        },
        services);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(services.Agent.Name, kAgentServiceLabel);
    EXPECT_EQ(services.Agent.State, "");
    EXPECT_EQ(services.Updater.Name, kUpdaterServiceLabel);
    EXPECT_EQ(services.Updater.State, "running");
    EXPECT_FALSE(services.Oxa);
    EXPECT_THAT(capture.entries(), Contains("warn failed to get service status"));
}

}  // namespace
}  // namespace tarvelon::updater
