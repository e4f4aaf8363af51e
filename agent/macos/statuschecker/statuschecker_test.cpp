// The extension status poller on a manual clock, with a scripted status source or the real daemon
// client against a fake daemon.

#include "agent/macos/statuschecker/statuschecker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent/global/global.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/fake_daemon.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::agent::statuschecker {
namespace {

using sysex::testsupport::LogLines;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace v1 = ::tarvelon::agent::darwin::v1;

constexpr const char* kTimeMachinePreferences = "/Library/Preferences/com.apple.TimeMachine.plist";

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

sysex::SysextStatus record(const std::string& state) {
    sysex::SysextStatus status;
    status.ExtensionStatus = state;
    status.NetworkFilterPreauthorizationStatus = "granted";
    status.Version = "2.4.1";
    return status;
}

// Answers each reading with the result set last, and counts the readings.
class ScriptedSource final : public sysextStatusClient {
public:
    void set(sysex::SysextStatus status) {
        std::lock_guard lock(mutex_);
        next_ = {std::move(status), std::nullopt};
    }
    void fail(const std::string& text) {
        std::lock_guard lock(mutex_);
        next_.err = gostd::Error(text);
    }
    sysex::SysextStatusResult GetSysextStatus() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        changed_.notify_all();
        return next_;
    }
    bool waitForCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ >= count; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;  // guards next_ and calls_
    std::condition_variable changed_;
    sysex::SysextStatusResult next_;
    int calls_ = 0;
};

class Poller : public ::testing::Test {
protected:
    Poller() { source->set(record("needs_user_approval")); }

    std::unique_ptr<StatusChecker> checker(ChangeAction action = {}) {
        if (!action) action = [this] { changes.fetch_add(1); };
        return std::make_unique<StatusChecker>(action, Collaborators{source, &sleeper, &clock});
    }

    // One tick of the polling loop with the source's next answer; returns once it was read.
    void tick() {
        const int readings = source->calls() + 1;
        clock.advance(kPollInterval);
        ASSERT_TRUE(source->waitForCalls(readings));
    }

    testing::TempRoot root;
    LogLines log;
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    vlib::context::FakeSleeper sleeper;
    surveyloop::FakeWaitClock clock;
    std::atomic<int> changes{0};
};

TEST_F(Poller, ActsOncePerChangeOfWhatMattersAndKeepsTheLastAcceptedRecord) {
    auto poller = checker();
    EXPECT_THAT(poller->get(), testing::FailsWith("get() called on a sysexChecker that was not started"));
    poller->start();
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));  // created, polling
    ASSERT_TRUE(poller->get());
    EXPECT_EQ(poller->get()->Status.ExtensionStatus, "needs_user_approval");
    EXPECT_FALSE(poller->get()->AgentFDA);

    tick();  // nothing new

    sysex::SysextStatus tampered = record("needs_user_approval");
    tampered.TamperProtectionEnabled = true;
    tampered.BundleId = "com.tarvelon.sysext";
    source->set(tampered);
    tick();  // not taken over
    EXPECT_FALSE(poller->get()->Status.TamperProtectionEnabled);

    source->set(record("installed"));  // the user approved the extension
    tick();
    EXPECT_EQ(poller->get()->Status.ExtensionStatus, "installed");

    source->fail("rpc error: code = Unavailable desc = gone");
    tick();  // the failure keeps the last accepted record
    EXPECT_EQ(poller->get()->Status.ExtensionStatus, "installed");

    source->set(record("installed"));
    tick();

    root.writeFile(kTimeMachinePreferences, "granted");  // the agent gains Full Disk Access
    tick();
    EXPECT_TRUE(poller->get()->AgentFDA);

    poller->stop();
    EXPECT_EQ(changes.load(), 2);
    const auto entries = log.entries();
    EXPECT_THAT(entries, Contains("info SetupChecker started"));
    EXPECT_THAT(entries, Contains("info SetupChecker stopped"));
    EXPECT_THAT(entries, Contains("warn Error getting currentSetupStatus sysex status: rpc error: code = "
                                  "Unavailable desc = gone"));
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         "error Error checking sysex status: rpc error: code = Unavailable desc = gone"),
              2);
    // The first reading comes one period after the loop started.
    EXPECT_EQ(source->calls(), 7);
}

TEST_F(Poller, GivesUpAfterFiveAttemptsWithOneReportAndTriesAgainOnTheNextStart) {
    source->fail("daemon down");
    auto poller = checker();
    poller->start();
    ASSERT_TRUE(eventually([&] { return log.reports().size() == 1; }));
    EXPECT_EQ(log.reports()[0], "failed to create sysexChecker after 5 attempts: daemon down");
    EXPECT_EQ(source->calls(), 5);
    EXPECT_EQ(sleeper.pauses(), std::vector<vlib::context::Clock::duration>(4, kCreationPause));
    const auto entries = log.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         "warn error creating sysexChecker: daemon down. Will try again in 5 seconds"),
              5);
    EXPECT_THAT(poller->get(), testing::FailsWith("get() called on a sysexChecker that was not started"));

    source->set(record("installed"));
    poller->start();
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    EXPECT_EQ(poller->get()->Status.ExtensionStatus, "installed");
    EXPECT_THAT(log.entries(), Contains("info sysexChecker started successfully"));
}

TEST_F(Poller, TheDefaultActionFlagsAndTriggersATaskOnlyRun) {
    global::SetAcceleratedProcessing(false);
    auto poller = std::make_unique<StatusChecker>(ChangeAction{}, Collaborators{source, &sleeper, &clock});
    poller->start();
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    source->set(record("installed"));
    tick();
    const auto woken = surveyloop::Wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(woken, (surveyloop::WaitResult{true, false}));
    EXPECT_TRUE(global::AcceleratedProcessing());
    poller->stop();
    EXPECT_THAT(log.entries(), Contains("info Triggering new task-only survey due to SetupStatus change"));
}

TEST(StatusCheckerProcess, StartsOnceAgainstTheDaemonAndAnswersThroughGetStatus) {
    testing::TempRoot root;
    LogLines log;
    EXPECT_THAT(GetStatus(), testing::FailsWith("statusChecker not initialized"));
    testing::FakeDaemon daemon;
    v1::CheckSysextStatusResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
    reply.set_version("2.4.1");
    daemon.setReply("CheckSysextStatus", reply);
    Start();
    ASSERT_TRUE(eventually([] { return GetStatus().has_value(); }));
    EXPECT_EQ(GetStatus()->Status.ExtensionStatus, "installed");
    EXPECT_EQ(GetStatus()->Status.Version, "2.4.1");
    Start();  // a checker exists: nothing more
    EXPECT_EQ(daemon.calls().size(), 1u);
}

TEST(StatusCheckerCreation, RetriesUntilTheDaemonAnswers) {
    testing::TempRoot root;
    LogLines log;
    testing::FakeDaemon daemon(false);  // appears in the third pause: attempts 1 to 3 fail, the fourth succeeds
    vlib::context::FakeSleeper sleeper;
    int pauses = 0;
    sleeper.setOnSleep([&](auto) {
        if (++pauses == 3) daemon.serve();
    });
    surveyloop::FakeWaitClock clock;
    StatusChecker poller([] {}, Collaborators{nullptr, &sleeper, &clock});
    poller.start();
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    EXPECT_EQ(sleeper.pauses().size(), 3u);
    ASSERT_TRUE(poller.get());
    EXPECT_EQ(poller.get()->Status.ExtensionStatus, "unknown");  // the fake's empty reply
    const auto entries = log.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.starts_with("warn error creating sysexChecker: "); }),
              3);
    EXPECT_THAT(entries,
                Contains(HasSubstr("error Error checking sysex status: failed to get System Extension Status")));
    EXPECT_EQ(log.reports().size(), 3u);  // the client's, one per failed call
    poller.stop();
}

TEST(FullDiskAccessProbe, OpensThePreferencesWithoutBlocking) {
    testing::TempRoot root;
    EXPECT_FALSE(agentHasFullDiskAccess());
    std::filesystem::create_directories(root("/Library/Preferences"));
    ASSERT_EQ(::mkfifo(root(kTimeMachinePreferences).c_str(), 0600), 0);
    EXPECT_TRUE(agentHasFullDiskAccess());  // a FIFO with no writer must not hang the poll
    std::filesystem::remove(root(kTimeMachinePreferences));
    root.writeFile(kTimeMachinePreferences, "");
    EXPECT_TRUE(agentHasFullDiskAccess());
}

}  // namespace
}  // namespace tarvelon::agent::statuschecker
