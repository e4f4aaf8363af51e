#pragma once

// Tasks through which the portal controls the agent itself. "update_agent_config" merges the
// portal's settings into the configuration, writes the file and only then makes the result the
// running configuration, as one snapshot: a write that fails changes nothing.

#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/tasks/task.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct updateConfigResult {
    AgentConfigT NewConfig;
    std::vector<std::string> InvalidParams;  // always a list, empty when every key is known
    std::string InvalidParamsErr;

    static constexpr auto jsonFields() {
        using T = updateConfigResult;
        return vlib::json::fields(&T::NewConfig, "new_config", &T::InvalidParams, "invalid_params",
                                  &T::InvalidParamsErr, "invalid_params_err,omitempty");
    }
};

class updateConfigTask final : public TaskI {
public:
    explicit updateConfigTask(TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

    // The parameters' keys that the configuration does not know (in no particular order); the
    // error "invalid type for portal params" when the parameters are not a JSON object.
    std::pair<std::vector<std::string>, std::optional<gostd::Error>> validateParams() const;

private:
    TaskT task_;
};

// Adds "update_agent_config" and the other agent-control types (agent_control_tasks.h) to the
// factory maps.
void addControlTasks(TaskFactories& factories);

}  // namespace tarvelon::agent
