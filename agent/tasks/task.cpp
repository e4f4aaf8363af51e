#include "agent/tasks/task.h"

#include <algorithm>
#include <limits>

#include "agent/portal/lower.h"
#include "agent/tasks/control_tasks.h"
#include "agent/tasks/daemon_tasks.h"
#include "agent/tasks/evidence/defender_task.h"
#include "agent/tasks/evidence/diagnostics_task.h"
#include "agent/tasks/evidence/network_diagnostic_task.h"
#include "agent/tasks/evidence/system_log_task.h"
#include "agent/tasks/files/dir_tasks.h"
#include "agent/tasks/files/file_tasks.h"
#include "agent/tasks/remediation_tasks.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

TaskResultsT TaskT::ToResults() const {
    TaskResultsT results;
    results.Task.ID = ID;
    results.Task.Params = Params;
    results.Task.Results = Results;
    results.Task.Status = Status;
    results.Task.Type = Type;
    results.Task.Metrics = Metrics;
    results.TaskCompletedAt = gostd::Time::now().inUTC();
    return results;
}

std::string TaskT::String() const { return Type + "#" + std::to_string(ID); }

std::string TaskResultsT::String() const { return Task.Type + "#" + std::to_string(Task.ID); }

Result<void> undefinedTask::Process(RunningConfigT&) {
    return gostd::Unexpected(Error("invalid task type: '" + task_.Type + "'"));
}

const TaskFactories& standardTaskFactories() {
    // Handlers join these maps as they are built. Common types: "reboot", "update", "dirlist",
    // "dir_list", "getfile", "get_file", "uninstall", "renamefile", "rename_file", "diagnostics",
    // "get_multi_file", "remediate_file", "trigger_survey", "remediate_process",
    // "remediate_directory", "update_agent_config". Platform types (lower case): "unmount_volume",
    // "enable_macos_edr", "disable_macos_edr", "network_diagnostic", "get_macos_system_logs",
    // "remediate_launch_item", "get_extended_attributes", "install_system_extension",
    // "run_macos_defender_command", "preauthorize_network_filter",
    // "contain_host_with_network_extension".
    static const TaskFactories factories = [] {
        TaskFactories built;
        addFileTasks(built);
        addDirTasks(built);
        addRemediationTasks(built);
        addDaemonTasks(built);
        addControlTasks(built);
        addSystemLogTask(built);
        addDiagnosticsTask(built);
        addDefenderCommandTask(built);
        addNetworkDiagnosticTask(built);
        return built;
    }();
    return factories;
}

std::shared_ptr<TaskI> NewTask(TaskT task, const TaskFactories& factories) {
    if (task.Priority == 0) task.Priority = std::numeric_limits<std::int64_t>::max();
    if (const auto found = factories.common.find(task.Type); found != factories.common.end() && found->second) {
        return found->second(std::move(task));
    }
    task.Type = toLower(task.Type);
    if (const auto found = factories.platform.find(task.Type); found != factories.platform.end() && found->second) {
        return found->second(std::move(task));
    }
    return std::make_shared<undefinedTask>(std::move(task));
}

Result<std::vector<std::shared_ptr<TaskI>>> buildTaskList(std::vector<TaskT> tasks, const gostd::Time& networkCallStart,
                                                          const gostd::Time& networkCallEnd,
                                                          const TaskFactories& factories) {
    std::stable_sort(tasks.begin(), tasks.end(), [](const TaskT& a, const TaskT& b) {
        if (a.Priority != b.Priority) return a.Priority < b.Priority;
        return a.ID < b.ID;
    });
    std::vector<std::shared_ptr<TaskI>> list;
    list.reserve(tasks.size());
    for (auto& task : tasks) {
        task.Metrics.NetworkCallStart = networkCallStart;
        task.Metrics.NetworkCallEnd = networkCallEnd;
        list.push_back(NewTask(std::move(task), factories));
    }
    return list;
}

namespace {

struct TaskList {
    std::vector<TaskT> Tasks;
    static constexpr auto jsonFields() { return json::fields(&TaskList::Tasks, "tasks"); }
};

}  // namespace

Result<std::vector<std::shared_ptr<TaskI>>> getTasksParseBody(const std::string& body,
                                                              const gostd::Time& networkCallStart,
                                                              const gostd::Time& networkCallEnd,
                                                              const TaskFactories& factories) {
    if (body.empty()) return std::vector<std::shared_ptr<TaskI>>{};
    log::Trace("parsing follow-on tasks");
    TaskList list;
    if (auto decoded = json::Unmarshal(body, list); !decoded) return gostd::Unexpected(decoded.error());
    return buildTaskList(std::move(list.Tasks), networkCallStart, networkCallEnd, factories);
}

}  // namespace tarvelon::agent

template struct tarvelon::vlib::json::Coder<tarvelon::agent::TaskT>;
template struct tarvelon::vlib::json::Coder<tarvelon::agent::TaskResultsT>;
