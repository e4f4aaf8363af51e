#pragma once

// Portal tasks: the record the portal sends (`TaskT`), the body of a result upload
// (`TaskResultsT`), the handler interface (`TaskI`) and the dispatcher (`NewTask`).
//
// A handler wraps one `TaskT`, decodes its `Params` into its own parameter record and stores its
// result in `Results`. The handlers of the individual types register in the two factory maps of
// `standardTaskFactories`: common types match exactly, platform types after lower-casing. A type
// with no handler is an `undefinedTask`, which fails with "invalid task type: '<type>'".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

class RunningConfigT;

using TaskID = std::uint64_t;

struct TaskMetricsT {
    gostd::Time NetworkCallStart;
    gostd::Time NetworkCallEnd;
    gostd::Time ProcessStart;
    gostd::Time ProcessEnd;

    static constexpr auto jsonFields() {
        using T = TaskMetricsT;
        return vlib::json::fields(&T::NetworkCallStart, "network_call_start", &T::NetworkCallEnd, "network_call_end",
                                  &T::ProcessStart, "process_start", &T::ProcessEnd, "process_end");
    }
};

struct TaskResultsT;

struct TaskT {
    TaskID ID = 0;
    vlib::json::RawMessage Params;  // the parameters exactly as received
    vlib::json::Value Results;      // any JSON; null until set
    std::string Status;
    std::string Type;
    bool Async = false;
    TaskMetricsT Metrics;
    std::int64_t Priority = 0;

    static constexpr auto jsonFields() {
        using T = TaskT;
        return vlib::json::fields(&T::ID, "id,omitempty", &T::Params, "params,omitempty", &T::Results, "results",
                                  &T::Status, "status,omitempty", &T::Type, "type", &T::Async, "async,omitempty",
                                  &T::Metrics, "metrics", &T::Priority, "priority,omitempty");
    }

    // The upload body, completed now (in UTC); async and priority are not carried.
    TaskResultsT ToResults() const;
    // "<type>#<id>", as every log line names a task.
    std::string String() const;
    TaskT& Task() { return *this; }

    // Stores a handler's result record as `Results`, through its JSON form.
    gostd::Result<void> SetResults(const auto& record) {
        auto encoded = vlib::json::Marshal(record);
        if (!encoded) return gostd::Unexpected(encoded.error());
        Results = vlib::json::Value::parse(*encoded);
        return {};
    }
};

// What the portal receives for a task. The task inside carries no async flag and no priority.
struct TaskResultsT {
    struct Reported {
        TaskID ID = 0;
        vlib::json::RawMessage Params;
        vlib::json::Value Results;
        std::string Status;
        std::string Type;
        TaskMetricsT Metrics;

        static constexpr auto jsonFields() {
            using T = Reported;
            return vlib::json::fields(&T::ID, "id,omitempty", &T::Params, "params,omitempty", &T::Results, "results",
                                      &T::Status, "status,omitempty", &T::Type, "type", &T::Metrics, "metrics");
        }
    };

    Reported Task;
    gostd::Time TaskCompletedAt;

    std::string String() const;

    static constexpr auto jsonFields() {
        using T = TaskResultsT;
        return vlib::json::fields(&T::Task, "task", &T::TaskCompletedAt, "task_completed_at");
    }
};

// One task's handler.
class TaskI {
public:
    virtual ~TaskI() = default;
    // True when the task only reads the host (such tasks may run in the background).
    virtual bool IsReadOnly() const = 0;
    // Runs the task; the result goes into `Task().Results`.
    virtual gostd::Result<void> Process(RunningConfigT& config) = 0;
    virtual TaskT& Task() = 0;
};

// A type without a handler: fails with "invalid task type: '<type>'".
class undefinedTask final : public TaskI {
public:
    explicit undefinedTask(TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return true; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
};

using TaskFactory = std::function<std::shared_ptr<TaskI>(TaskT task)>;

// Handlers by type text: `common` compared byte for byte, `platform` with lower-cased types.
struct TaskFactories {
    std::map<std::string, TaskFactory, std::less<>> common;
    std::map<std::string, TaskFactory, std::less<>> platform;
};

// The handlers of this build. A type whose handler has not been built yet is not listed, and so
// is undefined.
const TaskFactories& standardTaskFactories();

// The dispatcher: a priority of 0 becomes the largest value, then the type picks the handler. A
// type that is not a common one is stored back lower-cased, as the result reports it.
std::shared_ptr<TaskI> NewTask(TaskT task, const TaskFactories& factories = standardTaskFactories());

// Orders the tasks by priority as received, then by id, stamps the two instants of the request
// that delivered them, and makes one handler each.
gostd::Result<std::vector<std::shared_ptr<TaskI>>> buildTaskList(
    std::vector<TaskT> tasks, const gostd::Time& networkCallStart, const gostd::Time& networkCallEnd,
    const TaskFactories& factories = standardTaskFactories());

// Handlers for a reply {"tasks": [...]}. An empty body gives none; a body that is not that JSON
// fails with the decoder's error and gives none.
gostd::Result<std::vector<std::shared_ptr<TaskI>>> getTasksParseBody(
    const std::string& body, const gostd::Time& networkCallStart, const gostd::Time& networkCallEnd,
    const TaskFactories& factories = standardTaskFactories());

}  // namespace tarvelon::agent

// Coded in the .cpp only (encoding.h).
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::TaskT>;
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::TaskResultsT>;
