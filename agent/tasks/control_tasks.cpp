#include "agent/tasks/control_tasks.h"

#include <openssl/sha.h>

#include <unordered_map>

#include "agent/tasks/agent_control_tasks.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

std::string controlTaskSha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace

std::pair<std::vector<std::string>, std::optional<Error>> updateConfigTask::validateParams() const {
    log::Trace("parsing task parameters");
    json::Value given;
    if (auto decoded = json::Unmarshal(task_.Params.bytes, given); !decoded) return {{}, decoded.error()};
    if (!given.is_object()) return {{}, Error("invalid type for portal params")};
    json::Value known;
    getStructFieldJsonTags<updateConfigParams>(known);
    return {findKeyDiff(given, known), std::nullopt};
}

Result<void> updateConfigTask::Process(RunningConfigT& config) {
    updateConfigParams params;
    log::Trace("parsing task parameters");
    if (auto decoded = json::Unmarshal(task_.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task_.Params.bytes));
    }

    // Turbo mode is its own request: nothing else is applied with it.
    if (params.TurboModeEnabled.has_value()) {
        const Error unsupported("turbo mode not supported on this platform");
        if (*params.TurboModeEnabled) {
            if (params.TurboModeDurationSeconds <= 0) {
                return gostd::Unexpected(Error("turbo mode duration must be a positive integer"));
            }
            return gostd::Unexpected(gostd::Errorf("unable to enable turbo mode: %w", unsupported));
        }
        return gostd::Unexpected(gostd::Errorf("unable to disable turbo mode: %w", unsupported));
    }

    // Merged, written, and only then made the running configuration, in one step that other
    // writers wait for; readers see the old snapshot or the new one.
    std::optional<Error> writeFailure;
    AgentConfigT applied;
    config.UpdateConfig([&](AgentConfigT& current) {
        AgentConfigT next = current;
        next.Merge(&params);
        if (auto written = config.writeConfig(next); !written) {
            writeFailure = written.error();
            return;
        }
        next.AccountKeySha256 = next.AccountKey.empty() ? std::string() : controlTaskSha256Hex(next.AccountKey);
        current = next;
        applied = next;
    });
    if (writeFailure) {
        return gostd::Unexpected(gostd::Errorf("%w: %w", Error("failed to process task"), *writeFailure));
    }

    updateConfigResult result;
    result.NewConfig = applied;
    auto [invalid, failure] = validateParams();
    result.InvalidParams = std::move(invalid);
    if (failure) result.InvalidParamsErr = failure->text();
    return task_.SetResults(result);
}

void RunningConfigT::ProcessMonitoredFiles(const std::vector<MonitoredFileT>& files) {
    auto& current = Autoruns.MonitoredFiles;
    if (current.empty()) {
        current = files;
        return;
    }
    std::unordered_map<std::string, const MonitoredFileT*> known;
    for (const auto& entry : current) known.emplace(entry.Path, &entry);
    std::vector<MonitoredFileT> merged;
    merged.reserve(files.size());
    for (const auto& incoming : files) {
        if (auto found = known.find(incoming.Path); found != known.end()) {
            MonitoredFileT kept = *found->second;
            kept.ID = incoming.ID;
            kept.SHA256 = incoming.SHA256;
            merged.push_back(std::move(kept));
        } else {
            MonitoredFileT added = incoming;
            added.Found = true;
            merged.push_back(std::move(added));
        }
    }
    current = std::move(merged);
}

void addControlTasks(TaskFactories& factories) {
    factories.common["update_agent_config"] = [](TaskT task) {
        return std::make_shared<updateConfigTask>(std::move(task));
    };
    addAgentControlTasks(factories);
}

}  // namespace tarvelon::agent
