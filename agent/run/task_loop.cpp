#include "agent/run/task_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "agent/global/global.h"
#include "agent/portal/nuvo.h"
#include "agent/portal/ping.h"
#include "agent/survey/survey.h"
#include "platform/gostd/duration.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace {

int clampToInt(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// How long ago `then` was; none for the zero time, which counts as long ago.
std::optional<std::chrono::nanoseconds> taskLoopElapsedSince(const gostd::Time& then, const gostd::Time& now) {
    if (then.isZero()) return std::nullopt;
    // Both instants are clamped to about 2^53 s either side of 1970, so the difference in seconds
    // fits; only a small one is turned into nanoseconds.
    const std::int64_t seconds = now.unixSeconds - then.unixSeconds;
    constexpr std::int64_t kLimit = std::int64_t{1} << 32;
    if (seconds >= kLimit) return std::chrono::nanoseconds(std::chrono::seconds(kLimit));
    if (seconds <= -kLimit) return std::chrono::nanoseconds(std::chrono::seconds(-kLimit));
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(now.nanoseconds - then.nanoseconds);
}

}  // namespace

void exitService(int code) {
    // The log files are written line by line without a buffer; what may still sit in a buffer is
    // standard output and error (the panic log).
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

std::chrono::seconds taskPause(std::uint32_t interval, const std::function<int(int, int)>& jitter) {
    const float tenth = static_cast<float>(interval) * 0.1f;
    const auto spread = static_cast<std::int64_t>(tenth);
    const int low = clampToInt(static_cast<std::int64_t>(interval) - spread);
    const int high = clampToInt(static_cast<std::int64_t>(interval) + spread);
    return std::chrono::seconds(jitter ? jitter(low, high) : AddJitter(low, high));
}

SurveyTaskLoop::SurveyTaskLoop(RunningConfigT& config, bool firstRun, LoopHooks hooks)
    : config_(config),
      hooks_(std::move(hooks)),
      channel_(hooks_.channel ? *hooks_.channel : surveyloop::Default()),
      clock_(hooks_.clock ? *hooks_.clock : surveyloop::systemWaitClock()),
      firstRun_(firstRun) {
    const auto start = clockNow();
    nextTask_ = start + kFirstTaskDelay;
    nextSurvey_ = start;
}

surveyloop::TimePoint SurveyTaskLoop::clockNow() const { return clock_.now(); }

gostd::Time SurveyTaskLoop::wallNow() const { return hooks_.now ? hooks_.now() : gostd::Time::now(); }

void SurveyTaskLoop::iterate() {
    const auto woken = channel_.Wait(nextTask_);
    CreateSurveyContext(config_);
    if (!firstIteration_) config_.reconcileAgentConfig();
    TaskLoop();

    bool due = false;
    if (canceled_) {
        due = true;
    } else if (!woken.tasksOnly) {
        due = firstRun_ || woken.forced || clockNow() >= nextSurvey_;
    }
    if (due) {
        bool firstRun = firstRun_;
        bool forced = woken.forced;
        if (canceled_) {
            firstRun = canceled_->firstRun;
            forced = canceled_->forceSend;
            if (canceled_->processingAccelerated) global::SetAcceleratedProcessing(true);
        }
        SurveyLoop(firstRun, forced);
        if (SurveyCanceled(config_)) {
            canceled_ = canceledSurveyState{firstRun, forced, global::AcceleratedProcessing()};
            vlib::log::Debug("survey canceled, will retry on next iteration");
        } else {
            canceled_.reset();
        }
        global::SetAcceleratedProcessing(false);
        const auto interval = std::chrono::seconds(config_.Config().IntervalRunSurvey);
        nextSurvey_ = clockNow() + interval;
        vlib::log::Debugf("next survey in %s", gostd::formatDuration(interval));
        firstRun_ = false;
    }

    const auto pause = taskPause(config_.Config().IntervalGetTask, hooks_.jitter);
    vlib::log::Debugf("next task processing in %s", gostd::formatDuration(pause));
    nextTask_ = clockNow() + pause;
    firstIteration_ = false;
}

void SurveyTaskLoop::TaskLoop() {
    (void)vlib::bugsnag::Panic("agent panic", "task", [&] {
        if (hooks_.poller) {
            hooks_.poller->start();
        } else {
            statuschecker::Start();
        }

        if (!config_.verifyRegistration()) {
            config_.registerLoop();
            // The channel has no buffer and the loop is busy here: the next `Wait` takes it at once.
            auto send = [&channel = channel_] { channel.TriggerSurvey(surveyloop::kForcedSurvey); };
            if (hooks_.spawn) {
                hooks_.spawn(send);
            } else {
                std::thread(send).detach();
            }
        }

        auto status = hooks_.poller ? hooks_.poller->get() : statuschecker::GetStatus();
        if (!status) vlib::log::Warnf("unable to get status from StatusChecker: %v", status.error());
        const statuschecker::CheckerStatus current = status ? *status : statuschecker::CheckerStatus{};
        config_.HostInfo.SystemExtensionStatus = current.Status;
        config_.HostInfo.AgentStatus.FullDiskAccessAgentStatus = current.AgentFDA;

        PingData data;
        data.HostInfo = config_.HostInfo;
        const gostd::Time networkCallStart = wallNow();
        auto pong = config_.Ping(data);
        const gostd::Time networkCallEnd = wallNow();
        if (!pong) {
            // The request layer logged the attempts; the last failure would otherwise go unseen.
            vlib::log::Warnf("unable to ping portal: %v", pong.error());
            return;
        }
        const bool uninstall = std::any_of(pong->Tasks.begin(), pong->Tasks.end(),
                                           [](const TaskT& task) { return task.Type == "uninstall"; });
        config_.ProcessMonitoredFiles(pong->MonitoredFiles);
        config_.BuildAndProcessTasks(std::move(pong->Tasks), networkCallStart, networkCallEnd);
        if (uninstall) {
            vlib::log::Info("uninstall task processed, exiting");
            if (hooks_.exit) {
                hooks_.exit(1);
            } else {
                exitService(1);
            }
        }
    });
}

void SurveyTaskLoop::SurveyLoop(bool firstRun, bool forced) {
    ActivityRecord& activity = hooks_.activity ? *hooks_.activity : Activity();
    const auto elapsed = taskLoopElapsedSince(activity.Snapshot().SurveyUploadDate, wallNow());
    if (forced || !elapsed || *elapsed >= kMinimumSurveyInterval) {
        runSurvey(firstRun, forced);
        return;
    }
    vlib::bugsnag::Error("excessive survey", "survey",
                         gostd::Errorf("last survey uploaded %s ago", gostd::formatDuration(*elapsed)));
}

void SurveyTaskLoop::runSurvey(bool firstRun, bool forced) {
    (void)vlib::bugsnag::Panic("agent panic", "survey", [&] {
        const bool send = firstRun || forced;
        if (hooks_.surveyAndSend) {
            (void)hooks_.surveyAndSend(config_, send);
        } else {
            (void)SurveyAndSend(config_, send);
        }
    });
}

void SurveyLoop(RunningConfigT& config, bool firstRun, bool forced) {
    SurveyTaskLoop(config, firstRun).SurveyLoop(firstRun, forced);
}

void SurveyThread(RunningConfigT& config, bool firstRun) {
    SurveyTaskLoop loop(config, firstRun);
    for (;;) loop.iterate();
}

}  // namespace tarvelon::agent
