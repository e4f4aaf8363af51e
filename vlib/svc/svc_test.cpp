#include "vlib/svc/svc.h"

#include <gtest/gtest.h>

#include "platform/gostd/format.h"
#include "vlib/command/fake_runner.h"
#include "vlib/launchitem/launchitem.h"

namespace tarvelon::vlib::svc {
namespace {

namespace gostd = platform::gostd;

// A failed run as the runner reports it: the exit status wrapped with the command line.
gostd::Error failedRun(int status, std::string_view output) {
    return gostd::Errorf("unable to execute /bin/launchctl enable system/x: %w: %s",
                         gostd::Error("exit status " + std::to_string(status)), output);
}

TEST(GetErrorCode, MatchesLaunchctlTextsInOrder) {
    struct Row {
        std::optional<std::string> text;
        int code;
    };
    const std::vector<Row> rows = {
        {std::nullopt, 0},
        {"Init already exists: /Library/LaunchDaemons/x.plist", 0},
        {"Failed to start x: exit status 2: Load failed: 2: No such file", 2},
        {"Bootstrap failed: 37: Operation already in progress", 37},
        {"Boot-out failed: 113: Could not find specified service", 113},
        {"Load failed: 119: Service is disabled", 119},
        {"failed: 2: and failed: 37: both", 2},
        {"failed: 5: Input/output error", 1},
        {"anything else", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.value_or("none"));
        std::optional<gostd::Error> error;
        if (row.text) error = gostd::Error(*row.text);
        EXPECT_EQ(GetErrorCode(error), row.code);
    }
}

TEST(Enable, RunsLaunchctlWithinAnHourAndNamesItsStatuses) {
    struct Row {
        const char* name;
        std::optional<gostd::Error> failure;
        std::optional<std::string> text;
    };
    const std::vector<Row> rows = {
        {"success", std::nullopt, std::nullopt},
        {"not root", failedRun(1, "Not privileged"), "this command requires privileged permissions"},
        {"usage", failedRun(64, "Usage: launchctl"), "not enough or improper arguments given"},
        {"other status", failedRun(5, "boom"), failedRun(5, "boom").text()},
        {"not found", gostd::Error("exec: \"launchctl\": executable file not found in $PATH"),
         "exec: \"launchctl\": executable file not found in $PATH"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        command::FakeRunner runner;
        if (row.failure) {
            runner.script(gostd::Unexpected(*row.failure));
        } else {
            runner.script(std::string());
        }
        const auto before = context::Clock::now();
        auto enabled = launchitem::Enable("system/com.tarvelon.TarvelonAgent", runner);
        const auto calls = runner.calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& call = calls.front();
        EXPECT_EQ(call.command.program, "launchctl");
        EXPECT_EQ(call.command.args, (std::vector<std::string>{"enable", "system/com.tarvelon.TarvelonAgent"}));
        ASSERT_TRUE(call.deadline.has_value());
        EXPECT_GE(*call.deadline - before, std::chrono::minutes(59));
        EXPECT_LE(*call.deadline - before, std::chrono::minutes(61));
        if (row.text) {
            ASSERT_FALSE(enabled);
            EXPECT_EQ(enabled.error().text(), *row.text);
        } else {
            EXPECT_TRUE(enabled);
        }
    }
}

TEST(InstallHook, PrintsAFailureAndGoesOn) {
    command::FakeRunner runner;
    runner.script(gostd::Unexpected(failedRun(1, "Not privileged")));
    std::string printed;
    InstallHook("com.tarvelon.TarvelonAgent", runner, [&](std::string_view text) { printed += text; });
    EXPECT_EQ(printed,
              "Error enabling service [com.tarvelon.TarvelonAgent]: this command requires privileged permissions\n");

    runner.script(std::string());
    printed.clear();
    InstallHook("com.tarvelon.TarvelonAgent", runner, [&](std::string_view text) { printed += text; });
    EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace tarvelon::vlib::svc
