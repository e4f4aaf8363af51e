// The survey-and-task loop on a clock that jumps to each deadline, against the loopback test portal
// and the fake daemon. Each test drives the loop one wake-up at a time; triggers are posted by
// sender threads before the wake-up that should take them. The survey itself is a recording stand
// in (its own tests cover it); the pass, the ping and the tasks are real.

#include "agent/run/task_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/global/global.h"
#include "agent/host/host_info_test_support.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "agent/survey/survey.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/fake_daemon.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/command/fake_runner.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;
using std::chrono::seconds;
using surveyloop::TimePoint;
namespace v1 = ::tarvelon::agent::darwin::v1;

constexpr const char* kAPIKey = "Key0123456789abcdef0123456789abc";
constexpr std::int64_t kWallStart = 1765000000;

// Time moves only when the loop waits: each wait jumps to its deadline and is recorded.
class JumpClock final : public surveyloop::WaitClock {
public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
        std::lock_guard lock(mutex_);
        deadlines_.push_back(deadline);
        now_ = std::max(now_, deadline);
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<TimePoint> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

private:
    mutable std::mutex mutex_;  // guards both fields
    TimePoint now_{std::chrono::hours(1)};
    std::vector<TimePoint> deadlines_;
};

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

struct SurveyCall {
    seconds at;  // since the loop started
    bool send = false;
    bool accelerated = false;
};

class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        global::SetAcceleratedProcessing(false);
        vlib::log::GlobalRedactWriter().SetSecrets({});
        testsupport::answerAsFixedMac(sources, runner, sleeper);
        running.HostInfo.Sources = &sources;
        running.RootDir = root.makeDirectory("/agent");
        running.RequestSleeper = &sleeper;
        running.RegistrationSleeper = &sleeper;
        running.UpdateConfig([this](AgentConfigT& config) {
            config = DefaultAgentConfig([](std::uint32_t) { return 0u; });
            config.APIUrl = portal.agentAPIURL();
            config.AllowHttp = true;
            config.AccountKey = "acct0123456789abcdef0123456789ab";
            config.AgentID = 42;
            config.APIKey = kAPIKey;
        });
        running.updatePortal();
        EXPECT_TRUE(running.persistAgentConfig());
        CreateSurveyContext(running);
    }

    ~LoopTest() override {
        // Senders left behind by a failed test are released before the channel goes.
        while (channel.pendingSenders() > 0) (void)channel.Wait(clock.now());
        for (auto& thread : senders) thread.join();
        poller.stop();
        global::SetAcceleratedProcessing(false);
        vlib::log::GlobalRedactWriter().SetSecrets({});
    }

    LoopHooks hooks() {
        LoopHooks made;
        made.channel = &channel;
        made.clock = &clock;
        made.now = [this] { return wallNow(); };
        made.jitter = [this](int low, int high) {
            jitterCalls.emplace_back(low, high);
            return low;
        };
        made.activity = &activity;
        made.surveyAndSend = [this](RunningConfigT& config, bool send) {
            surveys.push_back({since(clock.now()), send, global::AcceleratedProcessing()});
            // A copy: the hook may replace itself.
            if (auto hook = onSurvey) hook(config);
            return false;
        };
        made.poller = &poller;
        made.spawn = [this](std::function<void()> job) { post(std::move(job)); };
        made.exit = [this](int code) {
            exits.push_back(code);
            resultsAtExit = portal.journal(Route::taskResult).size();
        };
        return made;
    }

    // Starts a sender and returns once its value waits in the channel. A sender whose value was
    // taken may not have left the channel yet, so a count taken before the new sender starts could
    // be matched by the two crossing: the channel's count is compared with the senders that have not
    // returned instead, which it reaches only once the new one waits.
    void post(std::function<void()> job) {
        senders.emplace_back([this, job = std::move(job)] {
            job();
            ++sendersReturned;
        });
        ASSERT_TRUE(eventually([&] { return channel.pendingSenders() >= senders.size() - sendersReturned; }));
    }
    void trigger(surveyloop::SurveyTrigger value) {
        post([this, value] { channel.TriggerSurvey(value); });
    }

    seconds since(TimePoint at) const { return std::chrono::duration_cast<seconds>(at - start); }
    gostd::Time wallNow() const { return gostd::Time::fromUnix(kWallStart + since(clock.now()).count()); }
    std::vector<seconds> waits() const {
        std::vector<seconds> out;
        for (const auto deadline : clock.deadlines()) out.push_back(since(deadline));
        return out;
    }
    std::vector<std::string> reports(const std::string& category, const std::string& component) const {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            if (line.value("level", "") == "error" && line.value("category", "") == category &&
                line.value("component", "") == component) {
                found.push_back(line.value("message", ""));
            }
        }
        return found;
    }

    testing::TempRoot root;
    testing::TestPortal portal;
    testing::FakeDaemon daemon;
    sysex::testsupport::LogLines log;
    vlib::command::FakeRunner runner;
    vlib::context::FakeSleeper sleeper;
    HostInfoSources sources;
    RunningConfigT running;
    JumpClock clock;
    const TimePoint start = clock.now();
    surveyloop::TriggerChannel channel{clock};
    surveyloop::FakeWaitClock pollerClock;
    statuschecker::StatusChecker poller{[] {}, statuschecker::Collaborators{nullptr, &sleeper, &pollerClock}};
    ActivityRecord activity{root.path() + "/activity.state", [this] { return wallNow(); }};
    std::vector<SurveyCall> surveys;
    std::function<void(RunningConfigT&)> onSurvey;
    std::vector<std::pair<int, int>> jitterCalls;
    std::vector<int> exits;
    std::size_t resultsAtExit = 0;
    std::vector<std::thread> senders;
    std::atomic<std::size_t> sendersReturned{0};
};

TEST_F(LoopTest, TheFirstPassComesFiveSecondsAfterStartOrAtOnceOnATrigger) {
    struct Case {
        const char* name;
        std::optional<surveyloop::SurveyTrigger> trigger;
        bool firstRun;
        seconds woke;
        std::optional<bool> surveySend;  // none: no survey
    };
    const Case cases[] = {
        {"timer", std::nullopt, false, seconds(5), false},
        {"timer, first run", std::nullopt, true, seconds(5), true},
        {"tasks only", surveyloop::kTasksOnly, true, seconds(0), std::nullopt},
        {"forced", surveyloop::kForcedSurvey, false, seconds(0), true},
        {"other value", 1, false, seconds(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        surveys.clear();
        portal.clearJournal();
        const auto base = since(clock.now());
        SurveyTaskLoop loop(running, c.firstRun, hooks());
        EXPECT_EQ(since(loop.nextTaskTime()), base + seconds(5));
        if (c.trigger) trigger(*c.trigger);
        loop.iterate();

        EXPECT_EQ(since(clock.now()), base + c.woke);
        EXPECT_EQ(portal.journal(Route::verify).size(), 1u);
        EXPECT_EQ(portal.journal(Route::ping).size(), 1u);
        if (c.surveySend) {
            ASSERT_EQ(surveys.size(), 1u);
            EXPECT_EQ(surveys[0].send, *c.surveySend);
            EXPECT_EQ(since(loop.nextSurveyTime()), base + c.woke + seconds(900));
        } else {
            EXPECT_TRUE(surveys.empty());
        }
        ASSERT_FALSE(jitterCalls.empty());
        EXPECT_EQ(jitterCalls.back(), std::make_pair(540, 660));
        EXPECT_EQ(since(loop.nextTaskTime()), base + c.woke + seconds(540));
    }
    // No pass of a fresh loop reconciles the configuration file with memory.
    for (const auto& entry : log.entries()) EXPECT_THAT(entry, Not(HasSubstr("reconcile:")));
}

TEST_F(LoopTest, LaterPassesReconcileAndTasksOnlyDefersAnOverdueSurvey) {
    SurveyTaskLoop loop(running, false, hooks());
    loop.iterate();  // +5 s: pass and survey
    ASSERT_EQ(surveys.size(), 1u);

    clock.advance(seconds(2000));  // the next survey time has long passed
    trigger(surveyloop::kTasksOnly);
    loop.iterate();
    EXPECT_EQ(surveys.size(), 1u);
    EXPECT_EQ(portal.journal(Route::ping).size(), 2u);
    EXPECT_THAT(log.entries(), Contains("debug reconcile: agent config already up-to-date"));

    loop.iterate();  // the timer: the survey follows
    ASSERT_EQ(surveys.size(), 2u);
    EXPECT_EQ(surveys[1].at, seconds(5 + 2000 + 540));
    EXPECT_FALSE(surveys[1].send);
}

TEST_F(LoopTest, ASurveyCancelledByACheckInRunsAgainWithItsKeptFlags) {
    SurveyTaskLoop loop(running, true, hooks());
    // The check-in finds work while the first survey runs: flag, cancel, then "tasks only".
    onSurvey = [this](RunningConfigT& config) {
        onSurvey = nullptr;
        global::SetAcceleratedProcessing(true);
        CancelSurveyProcessing(config);
        trigger(surveyloop::kTasksOnly);
    };
    trigger(surveyloop::kForcedSurvey);
    loop.iterate();
    ASSERT_EQ(surveys.size(), 1u);
    EXPECT_TRUE(surveys[0].send);
    EXPECT_FALSE(surveys[0].accelerated);
    EXPECT_EQ(loop.canceled(), (canceledSurveyState{true, true, true}));
    EXPECT_FALSE(global::AcceleratedProcessing());
    EXPECT_THAT(log.entries(), Contains("debug survey canceled, will retry on next iteration"));

    loop.iterate();  // takes the check-in's trigger at once
    EXPECT_EQ(portal.journal(Route::ping).size(), 2u);
    ASSERT_EQ(surveys.size(), 2u);
    EXPECT_EQ(surveys[1].at, surveys[0].at);
    EXPECT_TRUE(surveys[1].send);
    EXPECT_TRUE(surveys[1].accelerated);
    EXPECT_EQ(loop.canceled(), std::nullopt);
    EXPECT_FALSE(global::AcceleratedProcessing());
}

TEST_F(LoopTest, TheAcceleratedFlagLastsUntilTheNextSurveyRun) {
    SurveyTaskLoop loop(running, false, hooks());
    loop.iterate();
    global::SetAcceleratedProcessing(true);  // a check-in with work, no survey under way
    trigger(surveyloop::kTasksOnly);
    loop.iterate();
    EXPECT_EQ(surveys.size(), 1u);
    EXPECT_TRUE(global::AcceleratedProcessing());

    clock.advance(seconds(1000));
    loop.iterate();
    ASSERT_EQ(surveys.size(), 2u);
    EXPECT_TRUE(surveys[1].accelerated);
    EXPECT_FALSE(global::AcceleratedProcessing());
}

TEST_F(LoopTest, TheGuardSkipsAnUnforcedSurveyWithin900SecondsOfTheLastUpload) {
    struct Case {
        const char* name;
        std::optional<seconds> uploadedAgo;
        bool firstRun;
        bool forced;
        std::string report;  // empty: the survey runs
    };
    const Case cases[] = {
        {"never uploaded", std::nullopt, false, false, ""},
        {"100 s ago", seconds(100), false, false, "last survey uploaded 1m40s ago"},
        {"first run alone", seconds(100), true, false, "last survey uploaded 1m40s ago"},
        {"forced", seconds(100), false, true, ""},
        {"899 s ago", seconds(899), false, false, "last survey uploaded 14m59s ago"},
        {"900 s ago", seconds(900), false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityRecord record(root.path() + "/" + c.name + ".state", [this] { return wallNow(); });
        if (c.uploadedAgo) {
            record.SurveyUploaded();
            clock.advance(*c.uploadedAgo);
        }
        LoopHooks made = hooks();
        made.activity = &record;
        SurveyTaskLoop loop(running, c.firstRun, made);
        surveys.clear();
        const auto before = reports("excessive survey", "survey").size();
        loop.SurveyLoop(c.firstRun, c.forced);
        const auto after = reports("excessive survey", "survey");
        if (c.report.empty()) {
            EXPECT_EQ(surveys.size(), 1u);
            EXPECT_EQ(after.size(), before);
        } else {
            EXPECT_TRUE(surveys.empty());
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.report);
        }
    }
}

TEST(TaskPause, TenPercentEitherSideCutToWholeSeconds) {
    struct Case {
        std::uint32_t interval;
        int low;
        int high;
    };
    for (const auto& c : {Case{600, 540, 660}, Case{5, 5, 5}, Case{10, 9, 11}, Case{19, 18, 20}, Case{1, 1, 1},
                          Case{0, 0, 0}, Case{4294967295u, 2147483647, 2147483647}}) {
        SCOPED_TRACE(c.interval);
        std::pair<int, int> asked;
        const auto pause = taskPause(c.interval, [&](int low, int high) {
            asked = {low, high};
            return low;
        });
        EXPECT_EQ(asked, std::make_pair(c.low, c.high));
        EXPECT_EQ(pause, seconds(c.low));
    }
    EXPECT_EQ(taskPause(5), seconds(5));
    for (int i = 0; i < 200; ++i) {
        const auto pause = taskPause(600);
        EXPECT_GE(pause, seconds(540));
        EXPECT_LE(pause, seconds(659));
    }
}

TEST_F(LoopTest, ASmallIntervalPausesExactlyThatLong) {
    running.UpdateConfig([](AgentConfigT& config) { config.IntervalGetTask = 5; });
    LoopHooks made = hooks();
    made.jitter = nullptr;  // the real jitter: nothing to spread
    SurveyTaskLoop loop(running, false, made);
    loop.iterate();
    loop.iterate();
    loop.iterate();
    EXPECT_THAT(waits(), ElementsAre(seconds(5), seconds(10), seconds(15)));
}

TEST_F(LoopTest, ARegistrationInsideAPassIsFollowedAtOnceByAForcedPass) {
    portal.enqueue(Route::verify, Reply(401, ""));
    const std::string newKey = "Key77" + std::string(27, '0');
    portal.enqueue(Route::register_, Reply(201, R"({"agent":{"id":77,"api_key":")" + newKey + R"("}})"));
    SurveyTaskLoop loop(running, false, hooks());
    loop.iterate();
    EXPECT_EQ(portal.journal(Route::register_).size(), 1u);
    EXPECT_EQ(running.Config().AgentID, 77u);
    ASSERT_EQ(surveys.size(), 1u);

    loop.iterate();  // the forced trigger waits in the channel: no pause
    EXPECT_EQ(waits(), std::vector<seconds>{seconds(5)});
    ASSERT_EQ(surveys.size(), 2u);
    EXPECT_TRUE(surveys[1].send);
    const auto pings = portal.journal(Route::ping);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(portal.journal(Route::verify).back().path, "/api/v1/agents/77/verify");
}

// A task that only notes that it ran.
class NotingTask final : public TaskI {
public:
    NotingTask(TaskT task, std::vector<std::string>& ran) : task_(std::move(task)), ran_(ran) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT&) override {
        ran_.push_back(task_.Type);
        task_.Status = "success";
        return {};
    }
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    std::vector<std::string>& ran_;
};

TEST_F(LoopTest, OnlyATaskOfTheExactTypeUninstallEndsTheProcessAfterTheReplysTasks) {
    std::vector<std::string> ran;
    TaskFactories factories = standardTaskFactories();
    for (const char* type : {"uninstall", "reboot"}) {
        factories.common[type] = [&ran](TaskT task) { return std::make_shared<NotingTask>(std::move(task), ran); };
    }
    running.TaskManager.setFactories(factories);
    struct Case {
        const char* type;
        std::vector<int> exits;
    };
    for (const auto& c : {Case{"uninstall", {1}}, Case{"Uninstall", {}}, Case{"UNINSTALL", {}}, Case{"reboot", {}}}) {
        SCOPED_TRACE(c.type);
        exits.clear();
        ran.clear();
        portal.clearJournal();
        portal.enqueue(Route::ping, Reply(201, std::string(R"({"tasks":[{"id":1,"type":")") + c.type +
                                                   R"(","priority":1},{"id":2,"type":"reboot","priority":9}]})"));
        SurveyTaskLoop loop(running, false, hooks());
        loop.iterate();
        EXPECT_EQ(exits, c.exits);
        if (!c.exits.empty()) {
            EXPECT_THAT(ran, ElementsAre("uninstall", "reboot"));
            EXPECT_EQ(resultsAtExit, 2u);  // both results went out before the end
        }
    }
}

TEST_F(LoopTest, AFaultInAPassIsReportedAndTheLoopGoesOn) {
    // A handler that cannot even be built breaks the pass itself (a task's own faults are its result).
    int built = 0;
    TaskFactories factories;
    factories.common["explode"] = [&built](TaskT task) -> std::shared_ptr<TaskI> {
        if (++built == 1) throw std::runtime_error("handler construction broke");
        return std::make_shared<undefinedTask>(std::move(task));
    };
    running.TaskManager.setFactories(factories);
    portal.enqueue(Route::ping, Reply(201, R"({"tasks":[{"id":5,"type":"explode"}]})"));
    portal.enqueue(Route::ping, Reply(201, R"({"tasks":[{"id":6,"type":"explode"}]})"));
    SurveyTaskLoop loop(running, false, hooks());
    loop.iterate();
    EXPECT_THAT(reports("agent panic", "task"), ElementsAre(HasSubstr("handler construction broke")));
    EXPECT_TRUE(portal.journal(Route::taskResult).empty());
    EXPECT_EQ(surveys.size(), 1u);  // the survey of the same wake-up still runs

    // A survey fault is its own report, and also ends only its own work.
    onSurvey = [](RunningConfigT&) { throw std::runtime_error("survey broke"); };
    trigger(surveyloop::kForcedSurvey);
    loop.iterate();
    EXPECT_EQ(built, 2);
    EXPECT_EQ(portal.journal(Route::taskResult).size(), 1u);
    EXPECT_EQ(portal.journal(Route::ping).size(), 2u);
    EXPECT_THAT(reports("agent panic", "survey"), ElementsAre(HasSubstr("survey broke")));

    // A ping the portal refuses is logged and the next wake-up tries again.
    portal.enqueue(Route::ping, Reply(500, ""));
    onSurvey = nullptr;
    loop.iterate();
    EXPECT_THAT(log.entries(), Contains(HasSubstr("warn unable to ping portal: unable to POST")));
    loop.iterate();
    EXPECT_EQ(portal.journal(Route::ping).size(), 4u);
    EXPECT_EQ(built, 2);
}

TEST_F(LoopTest, ThePollersStatusGoesIntoTheHostRecordOfThePing) {
    v1::CheckSysextStatusResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
    reply.set_version("2.4.1");
    daemon.setReply("CheckSysextStatus", reply);
    SurveyTaskLoop loop(running, false, hooks());
    loop.iterate();  // starts the poller, which may not have answered yet
    ASSERT_TRUE(eventually([&] { return poller.get().has_value(); }));
    loop.iterate();
    const auto pings = portal.journal(Route::ping);
    ASSERT_EQ(pings.size(), 2u);
    const auto body = vlib::json::Value::parse(pings[1].body);
    EXPECT_EQ(body["host_info"]["system_extension_status"]["ext_version"], "2.4.1");
    EXPECT_EQ(running.HostInfo.SystemExtensionStatus.ExtensionStatus, "installed");
    EXPECT_EQ(daemon.calls("CheckSysextStatus").size(), 1u);
}

}  // namespace
}  // namespace tarvelon::agent
