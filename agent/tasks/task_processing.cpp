// Running portal tasks and reporting their results: the task methods of `RunningConfigT`.

#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "agent/config/activity_state.h"
#include "agent/config/agent_config.h"
#include "agent/portal/endpoints.h"
#include "agent/portal/portal_request.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

// Follow-on passes per `ProcessTasks` call; later generations wait for the next call.
constexpr int kFollowOnPasses = 10;

// The calling thread's stack, one frame a line, as a fault report shows it.
std::string currentStack() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (symbols) {
            out += symbols[i];
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            out += address;
        }
        out += '\n';
    }
    std::free(symbols);
    return out;
}

// An exception escaping a handler or the result handler, as a failure: "<value>: <stack>".
Error fromException(std::exception_ptr thrown) {
    std::string value;
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        value = e.what();
    } catch (...) {
        value = "unknown exception";
    }
    return gostd::Errorf("%v: %s", value, currentStack());
}

std::string since(std::chrono::steady_clock::time_point start) {
    return gostd::formatDuration(std::chrono::steady_clock::now() - start);
}

void replaceAll(std::string& text, const std::string& needle, const std::string& replacement) {
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
        text.replace(at, needle.size(), replacement);
    }
}

}  // namespace

void RunningConfigT::BuildAndProcessTasks(std::vector<TaskT> tasks, const gostd::Time& networkCallStart,
                                          const gostd::Time& networkCallEnd) {
    log::Debugf("preparing %d tasks for processing", tasks.size());
    auto list = buildTaskList(std::move(tasks), networkCallStart, networkCallEnd, TaskManager.factories());
    if (!list) {
        log::Errorf("unable to build task list: %v", list.error());
        return;
    }
    ProcessTasks(*list);
}

void RunningConfigT::ProcessTasks(const std::vector<std::shared_ptr<TaskI>>& tasks) {
    if (!tasks.empty()) log::Infof("received %d tasks from portal", tasks.size());
    for (const auto& task : tasks) (void)ProcessAndSubmitTask(task);

    auto followOn = TaskManager.RemoveQueue();
    for (int pass = 1; pass <= kFollowOnPasses && !followOn.empty(); ++pass) {
        log::Infof("received %d follow-on tasks from portal", followOn.size());
        for (const auto& task : followOn) (void)ProcessAndSubmitTask(task);
        followOn.clear();
        if (pass < kFollowOnPasses) followOn = TaskManager.RemoveQueue();
    }
}

Result<void> RunningConfigT::ProcessAndSubmitTask(const std::shared_ptr<TaskI>& task) {
    const bool background = task->Task().Async || (Config().ReadOnlyTasksEnabled && task->IsReadOnly());
    if (background) return ProcessAndSubmitTaskAsync(task);
    return ProcessAndSubmitTaskSync(*task);
}

Result<void> RunningConfigT::ProcessAndSubmitTaskSync(TaskI& task) {
    if (auto processed = ProcessTask(task); !processed) {
        log::Errorf("unable to process %s: %v", task.Task().String(), processed.error());
    }
    auto submitted = SubmitTask(task);
    if (!submitted) log::Errorf("unable to submit %s to portal: %v", task.Task().String(), submitted.error());
    return submitted;
}

Result<void> RunningConfigT::ProcessAndSubmitTaskAsync(const std::shared_ptr<TaskI>& task) {
    // The portal re-lists a task this agent already reported as running: it is under way here.
    if (TaskManager.AddPending(task->Task())) return {};
    task->Task().Status = "running";
    if (auto submitted = SubmitTask(*task); !submitted) {
        log::Errorf("unable to submit %s to portal: %s", task->Task().String(), submitted.error());
        return submitted;
    }
    TaskManager.startBackground([this, task] { (void)ProcessAndSubmitTaskSync(*task); });
    return {};
}

Result<void> RunningConfigT::ProcessTask(TaskI& task) {
    TaskT& record = task.Task();
    const auto start = std::chrono::steady_clock::now();
    record.Metrics.ProcessStart = gostd::Time::now();
    log::Debugf("processing %s", record.String());

    std::optional<Error> failure;
    try {
        if (auto processed = task.Process(*this); !processed) failure = processed.error();
    } catch (...) {
        failure = fromException(std::current_exception());
    }
    if (failure) {
        record.Status = "failure";
        record.Results = failure->text();
    } else {
        record.Status = "success";
        if (record.Results.is_null()) record.Results = "success";
    }
    record.Metrics.ProcessEnd = gostd::Time::now();
    log::Infof("processed %s in %s: %s", record.String(), since(start), record.Status);
    if (failure) return gostd::Unexpected(*failure);
    return {};
}

Result<void> RunningConfigT::SubmitTask(TaskI& task) {
    const TaskResultsT results = task.Task().ToResults();
    const auto completed = std::chrono::steady_clock::now();
    log::Debugf("submitting %s to portal", results.String());

    std::optional<Error> failure;
    try {
        if (ResultHandler) {
            if (auto handled = ResultHandler(*this, results); !handled) failure = handled.error();
        }
    } catch (...) {
        failure = fromException(std::current_exception());
    }
    if (!failure) Activity().TaskUploaded();
    log::Debugf("submit %s to portal in %s", results.String(), since(completed));
    if (failure) return gostd::Unexpected(*failure);
    return {};
}

Result<void> RunningConfigT::PutTask(const TaskResultsT& results) {
    log::Trace("formatting task results");
    auto body = json::Marshal(results);
    if (!body) {
        return gostd::Unexpected(
            gostd::Errorf("unable to format task results: %w: %+v", body.error(), results.String()));
    }
    const AgentConfigT config = Config();
    // No result may carry the agent's own key to the portal, whatever a handler collected.
    if (!config.APIKey.empty()) replaceAll(*body, config.APIKey, "[REDACTED]");

    PutRequestT put;
    put.URL = endpoints::TaskResult(config.APIUrl, results.Task.ID);
    put.AllowHttp = config.AllowHttp;
    put.HTTPUser = config.HTTPUsername;
    put.HTTPPassword = config.HTTPPassword;
    put.UseBasicAuth = true;
    put.Sleeper = RequestSleeper;
    vlib::http::Header headers;
    headers.Set("Content-Type", "application/json");
    headers.Set("User-Agent", vlib::useragent::Get());
    auto reply = put.PutRequestWithMetrics(*body, true, headers);
    if (!reply) return gostd::Unexpected(reply.error());

    auto followOn = getTasksParseBody(reply->Body, reply->Before, reply->After, TaskManager.factories());
    if (!followOn) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse follow-on tasks: %w: %s", followOn.error(), bodyForText(reply->Body)));
    }
    TaskManager.AddQueue(std::move(*followOn));
    return {};
}

}  // namespace tarvelon::agent
