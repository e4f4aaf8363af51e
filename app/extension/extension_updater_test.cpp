#include "app/extension/extension_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <numeric>

#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using ::testing::Contains;
using ::testing::Not;

// One answer of the system: properties, nothing installed, or a failure with a code.
struct Answer {
    std::optional<ExtensionProperties> properties;
    int failureCode = 0;

    static Answer installed(std::string version, bool enabled = true, bool awaiting = false) {
        return {ExtensionProperties{enabled, awaiting, std::move(version)}, 0};
    }
    static Answer none() { return {}; }
    static Answer failure(int code) { return {std::nullopt, code}; }
};

// Answers `check` and `update` from queues; the last answer repeats.
class ScriptedRequests final : public ExtensionRequestHandler {
public:
    mutable std::deque<Answer> checks;
    mutable std::deque<std::optional<UpdateResult>> updates;  // none: a failure with code 9
    mutable int checkCount = 0;
    mutable int updateCount = 0;

    std::optional<ExtensionProperties> check() const override {
        ++checkCount;
        const Answer answer = next(checks);
        if (answer.failureCode != 0) throw RequestError("status", answer.failureCode);
        return answer.properties;
    }
    InstallResult install() const override { throw std::logic_error("not used"); }
    UpdateResult update(const platform::oslog::Logger*) const override {
        ++updateCount;
        const auto result = next(updates);
        if (!result) throw RequestError("update", 9);
        return *result;
    }
    void uninstall(const platform::oslog::Logger*) const override { throw std::logic_error("not used"); }

private:
    template <class T>
    static T next(std::deque<T>& answers) {
        T answer = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return answer;
    }
};

struct Report {
    common::ErrorClass errorClass;
    std::string message;
    std::string method;
};

struct Updater {
    testing::LogCapture logs;
    fnd::ManualContinuousClock clock;
    std::shared_ptr<ScriptedRequests> requests = std::make_shared<ScriptedRequests>();
    std::vector<Report> reports;
    ExtensionUpdater updater;

    explicit Updater(std::optional<std::string> embedded = "1.0")
        : updater(ExtensionUpdater::Collaborators{
              requests, &clock, [embedded] { return embedded; },
              [this](common::ErrorClass errorClass, const std::string& message, const std::string& file,
                     const std::string& method, std::int64_t line) {
                  EXPECT_THAT(file, ::testing::EndsWith("extension_updater.cpp"));
                  EXPECT_GT(line, 0);
                  reports.push_back({errorClass, message, method});
              }}) {}

    std::vector<std::string> lines() const { return logs.messages("extension-updater"); }
    std::int64_t totalSeconds() const {
        const auto waits = clock.sleepSeconds();
        return std::accumulate(waits.begin(), waits.end(), std::int64_t{0});
    }
};

std::vector<std::int64_t> fullSchedule() {
    std::vector<std::int64_t> waits(10, 60);
    waits.insert(waits.end(), 90, 3600);
    return waits;
}

TEST(ExtensionUpdater, ALastingFailureRetriesOnItsScheduleAndReportsTwice) {
    struct Row {
        const char* name;
        std::optional<std::string> embedded;
        Answer check;
        std::string reportPrefix;
        std::string method;
        std::string linePrefix;
        std::string lastLine;
    };
    const std::string statusError = "status request returned OSSystemExtensionErrorDomain error 1 (unknown error)";
    const std::string updateError = "update request returned OSSystemExtensionErrorDomain error 9 (validation failed)";
    const std::vector<Row> rows = {
        {"status query", "1.0", Answer::failure(1), "Failed to get current system extension status (",
         "getExtensionStatus()", "Failed to get current system extension status (", "Extension is not installed"},
        {"update, embedded version unknown", std::nullopt, Answer::installed("0.9"),
         "Failed to update system extension from 0.9 to <unknown> (", "updateInstalledExtension(currentStatus:)",
         "Failed to update system extension from 0.9 to <unknown> (",
         "Failed to update system extension from 0.9 to <unknown> (100 attempts so far): " + updateError},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Updater updater(row.embedded);
        updater.requests->checks = {row.check};
        updater.requests->updates = {std::nullopt};
        updater.updater.run();

        EXPECT_EQ(updater.clock.sleepSeconds(), fullSchedule());
        EXPECT_EQ(updater.totalSeconds(), 324600);
        const std::string error = row.check.failureCode != 0 ? statusError : updateError;
        ASSERT_EQ(updater.reports.size(), 2u);
        EXPECT_EQ(updater.reports[0].message, row.reportPrefix + "initial attempt): " + error);
        EXPECT_EQ(updater.reports[1].message, row.reportPrefix + "giving up after 100 attempts): " + error);
        for (const auto& report : updater.reports) {
            EXPECT_EQ(report.errorClass, common::ErrorClass::systemExtensionUpdateFailed);
            EXPECT_EQ(report.method, row.method);
        }
        const auto lines = updater.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.starts_with(row.linePrefix); }),
                  100);
        EXPECT_THAT(lines, Contains(row.linePrefix + "1 attempts so far): " + error));
        EXPECT_EQ(lines.back(), row.lastLine);
    }
}

TEST(ExtensionUpdater, FailuresThenSuccessFollowTheNormalPath) {
    Updater updater;
    updater.requests->checks = {Answer::failure(1), Answer::failure(1), Answer::installed("0.9")};
    updater.requests->updates = {UpdateResult::didUpdate};
    updater.updater.run();

    EXPECT_EQ(updater.clock.sleepSeconds(), (std::vector<std::int64_t>{60, 60}));
    ASSERT_EQ(updater.reports.size(), 1u);
    EXPECT_THAT(updater.reports[0].message, ::testing::StartsWith("Failed to get current system extension status "
                                                                  "(initial attempt): "));
    EXPECT_EQ(updater.requests->updateCount, 1);
    EXPECT_THAT(updater.lines(),
                ::testing::ElementsAre(
                    "Checking status of installed extension",
                    ::testing::StartsWith("Failed to get current system extension status (1 attempts so far): "),
                    ::testing::StartsWith("Failed to get current system extension status (2 attempts so far): "),
                    "Extension is already installed (version 0.9); updating if needed",
                    "Extension successfully updated to current version: 1.0"));
}

TEST(ExtensionUpdater, EndsAtOnceWhenThereIsNothingToUpdate) {
    struct Row {
        const char* name;
        Answer check;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"nothing installed", Answer::none(), {"Checking status of installed extension", "Extension is not installed"}},
        {"neither enabled nor awaiting approval",
         Answer::installed("0.9", false, false),
         {"Checking status of installed extension"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Updater updater;
        updater.requests->checks = {row.check};
        updater.updater.run();
        EXPECT_EQ(updater.requests->checkCount, 1);
        EXPECT_EQ(updater.requests->updateCount, 0);
        EXPECT_TRUE(updater.clock.sleeps().empty());
        EXPECT_TRUE(updater.reports.empty());
        EXPECT_EQ(updater.lines(), row.lines);
    }
}

TEST(ExtensionUpdater, TheApprovalPollEndsInAnUpdateOrWhenTheExtensionGoes) {
    const auto awaiting = Answer::installed("0.9", false, true);
    struct Row {
        const char* name;
        std::deque<Answer> checks;
        int updates;
        std::string lastLine;
    };
    const std::vector<Row> rows = {
        {"approved", {awaiting, awaiting, awaiting, Answer::installed("0.9")}, 1, "Extension is already up to date"},
        {"uninstalled",
         {awaiting, awaiting, awaiting, Answer::none()},
         0,
         "Extension has been uninstalled, stopping update check"},
        {"check failed",
         {awaiting, awaiting, awaiting, Answer::failure(1)},
         0,
         "Extension has been uninstalled, stopping update check"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Updater updater;
        updater.requests->checks = row.checks;
        updater.requests->updates = {UpdateResult::alreadyUpToDate};
        updater.updater.run();

        // The status query, then a poll at once and one a minute until the user decides.
        EXPECT_EQ(updater.clock.sleepSeconds(), (std::vector<std::int64_t>{60, 60}));
        EXPECT_EQ(updater.requests->checkCount, 4);
        EXPECT_EQ(updater.requests->updateCount, row.updates);
        EXPECT_TRUE(updater.reports.empty());
        const auto lines = updater.lines();
        EXPECT_THAT(lines, Contains("Extension is not approved; will update once it is approved"));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Checking current extension status"), 3);
        EXPECT_EQ(lines.back(), row.lastLine);
        EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Failed to"))));
    }
}

TEST(ExtensionUpdater, AnUpdateAwaitingApprovalEndsTheUpdater) {
    Updater updater;
    updater.requests->checks = {Answer::installed("0.9")};
    updater.requests->updates = {UpdateResult::awaitingUserApproval};
    updater.updater.run();
    EXPECT_EQ(updater.requests->checkCount, 1);
    EXPECT_EQ(updater.requests->updateCount, 1);
    EXPECT_EQ(updater.lines().back(), "Attempted to update extension, but it required user approval");
}

TEST(ExtensionUpdater, AStopEndsItAtItsNextWait) {
    Updater updater;
    updater.requests->checks = {Answer::failure(1)};
    std::stop_source stop;
    updater.clock.setHook([&](fnd::ContinuousClock::Duration) { stop.request_stop(); });
    updater.updater.run(stop.get_token());
    EXPECT_EQ(updater.requests->checkCount, 1);
    EXPECT_EQ(updater.reports.size(), 1u);
}

}  // namespace
}  // namespace tarvelon::app
