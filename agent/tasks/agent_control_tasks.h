#pragma once

// Tasks through which the portal restarts the host ("reboot"), updates or uninstalls the agent
// ("update", "uninstall") and makes the survey loop produce a survey at once ("trigger_survey").
//
// The update and the uninstall program run as argument vectors, never through a shell: the
// uninstall program by its absolute path beside the agent, in a session of its own so that it is
// not stopped together with the agent it removes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tasks/task.h"
#include "platform/gostd/time_format.h"
#include "vlib/command/command.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

namespace surveyloop {
class TriggerChannel;
}

struct rebootTaskParams {
    gostd::Time TaskCreatedTime;               // when the portal created the task
    std::optional<std::uint64_t> RebootDelay;  // seconds; 120 when absent
    std::optional<std::string> RebootMessage;  // built from the delay when absent

    static constexpr auto jsonFields() {
        using T = rebootTaskParams;
        return vlib::json::fields(&T::TaskCreatedTime, "created_time", &T::RebootDelay, "reboot_delay",
                                  &T::RebootMessage, "reboot_message");
    }
};

struct rebootTaskResult {
    gostd::Time ShutdownTime;  // the last boot, in the host's zone

    static constexpr auto jsonFields() { return vlib::json::fields(&rebootTaskResult::ShutdownTime, "shutdown_time"); }
};

struct TriggerSurveyTaskParams {
    bool AcceleratedProcessing = false;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&TriggerSurveyTaskParams::AcceleratedProcessing, "accelerated_processing");
    }
};

inline constexpr std::uint64_t kDefaultRebootDelaySeconds = 120;
// The limit of the update command and of the uninstall program.
inline constexpr std::chrono::hours kAgentControlCommandLimit{1};

// Where the reboot task reads the system's last start (the kernel's boot time by default) and how
// it asks for a restart (the power operations', which answer "not implemented" here). Tests
// replace them.
extern std::function<gostd::Result<gostd::Time>()> rebootLastShutdownTime;
extern std::function<gostd::Result<void>(int delaySeconds, std::string_view message)> rebootRequest;

// The notice shown before the restart: the delay in seconds below two minutes, otherwise in whole
// minutes.
std::string rebootMessageFor(std::uint64_t delaySeconds);

class rebootTask final : public TaskI {
public:
    // `sleeper`: the wait after an accepted request (null: real time).
    explicit rebootTask(TaskT task, vlib::context::Sleeper* sleeper = nullptr)
        : task_(std::move(task)), sleeper_(sleeper) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::context::Sleeper* sleeper_;
};

// The agent's own executable as the system reported it at start (`ExeName` when it is set), made
// absolute against the folder the process started in.
gostd::Result<std::string> agentExecutablePath(const RunningConfigT& config);
// Runs the agent's own "update" command; a failure is reported and logged.
gostd::Result<void> UpdateAgent(const RunningConfigT& config,
                                vlib::command::Runner& runner = vlib::command::systemRunner());

// Asks the daemon to get ready for the removal; the daemon's or the connection's failure.
std::optional<gostd::Error> prepareForUninstall();
// Runs "Uninstall" of the agent's folder (`BinDir`) after the daemon was told; a missing program
// fails before the daemon is contacted.
gostd::Result<void> UninstallAgent(const RunningConfigT& config,
                                   vlib::command::Runner& runner = vlib::command::systemRunner());

class updateTask final : public TaskI {
public:
    explicit updateTask(TaskT task, vlib::command::Runner* runner = nullptr)
        : task_(std::move(task)), runner_(runner) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::command::Runner* runner_;
};

class uninstallTask final : public TaskI {
public:
    explicit uninstallTask(TaskT task, vlib::command::Runner* runner = nullptr)
        : task_(std::move(task)), runner_(runner) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::command::Runner* runner_;
};

// Succeeds at once; a background task of the running configuration sends the forced-survey
// trigger and waits until the loop takes it (the loop may be the very thread running this task).
class triggerSurveyTask final : public TaskI {
public:
    // `channel`: where the trigger goes (null: the process's channel).
    explicit triggerSurveyTask(TaskT task, surveyloop::TriggerChannel* channel = nullptr)
        : task_(std::move(task)), channel_(channel) {}
    bool IsReadOnly() const override { return true; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    surveyloop::TriggerChannel* channel_;
};

// Adds "reboot", "update", "uninstall" and "trigger_survey" to the factory maps.
void addAgentControlTasks(TaskFactories& factories);

}  // namespace tarvelon::agent
