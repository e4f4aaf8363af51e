#include "agent/tasks/remediation_tasks.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>

#include "platform/gostd/format.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"
#include "vlib/vlib/process.h"

namespace tarvelon::agent {

namespace json = vlib::json;
using gostd::Error;

namespace {

vlib::security::AclController& standardAclController() {
    static vlib::security::AclControl control;
    return control;
}

vlib::vlib::FileRemediator& standardRemediator() {
    static vlib::vlib::Remediation remediation;
    return remediation;
}

RemediationTools standardTools(RemediationTools tools) {
    if (tools.AclController == nullptr) tools.AclController = &standardAclController();
    if (tools.FileRemediator == nullptr) tools.FileRemediator = &standardRemediator();
    return tools;
}

template <class Params>
gostd::Result<Params> decodeParams(const TaskT& task) {
    vlib::log::Trace("parsing task parameters");
    Params params;
    if (auto decoded = json::Unmarshal(task.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task.Params.bytes));
    }
    return params;
}

// A permission failure is most likely a file held open by a running program.
gostd::Result<void> mapRemediationError(const std::optional<Error>& failure) {
    if (!failure) return {};
    if (vlib::vlib::isPermission(*failure)) return gostd::Unexpected(gostd::Errorf("file may be in use: %w", *failure));
    return gostd::Unexpected(*failure);
}

struct DirectoryRule {
    std::string_view path;
    bool exactOnly;
    bool permitted;
};

// First match wins.
constexpr DirectoryRule kDirectoryRules[] = {
    {"/", true, false},        {"/usr/local", false, true}, {"/usr", false, false},
    {"/System", false, false}, {"/sbin", false, false},     {"/bin", false, false},
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool permittedByRules(const std::string& path) {
    const std::string lower = lowered(path);
    for (const auto& rule : kDirectoryRules) {
        const std::string rulePath = lowered(rule.path);
        const bool matches = lower == rulePath || (!rule.exactOnly && lower.starts_with(rulePath + "/"));
        if (matches) return rule.permitted;
    }
    return true;
}

// The cleaned absolute path with its parent resolved through the longest prefix that exists; the
// last component is kept as it is.
std::string withResolvedParent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return path;
    std::string prefix = slash == 0 ? "/" : path.substr(0, slash);
    std::string rest = path.substr(slash);  // "/name", and any parents that do not exist
    while (true) {
        if (char* real = ::realpath(prefix.c_str(), nullptr)) {
            std::string resolved(real);
            ::free(real);
            return cleanPath(resolved + rest);
        }
        if (prefix == "/") return path;
        const auto cut = prefix.rfind('/');
        rest = prefix.substr(cut) + rest;
        prefix = cut == 0 ? "/" : prefix.substr(0, cut);
    }
}

}  // namespace

bool isRemediableDirectory(const std::string& path) {
    return permittedByRules(path) && permittedByRules(withResolvedParent(path));
}

remediateFileTask::remediateFileTask(TaskT task, RemediationTools tools)
    : task_(std::move(task)), tools_(standardTools(tools)) {}

gostd::Result<void> remediateFileTask::Process(RunningConfigT&) {
    auto params = decodeParams<RemediateFileTaskParams>(task_);
    if (!params) return gostd::Unexpected(params.error());
    if (!params->File.starts_with('/')) {
        return gostd::Unexpected(Error("file remediation requires an absolute path to the file"));
    }
    const auto result =
        tools_.FileRemediator->RemediateFile({params->File, "", params->AllowDeleteOnReboot, tools_.AclController});
    return mapRemediationError(result.Err);
}

remediateDirectoryTask::remediateDirectoryTask(TaskT task, RemediationTools tools)
    : task_(std::move(task)), tools_(standardTools(tools)) {}

gostd::Result<void> remediateDirectoryTask::Process(RunningConfigT&) {
    auto params = decodeParams<RemediateDirectoryTaskParams>(task_);
    if (!params) return gostd::Unexpected(params.error());
    const std::string path = cleanPath(params->File);
    if (!path.starts_with('/')) {
        return gostd::Unexpected(Error("directory remediation requires an absolute path to the directory"));
    }
    if (!isRemediableDirectory(path)) {
        return gostd::Unexpected(gostd::Errorf("deleting directory %s is not permitted", path));
    }
    const auto result =
        params->Recursive
            ? tools_.FileRemediator->RemediateDirectory({path, params->AllowDeleteOnReboot, tools_.AclController})
            : tools_.FileRemediator->RemediateFile({path, "", params->AllowDeleteOnReboot, tools_.AclController});
    return mapRemediationError(result.Err);
}

remediateKillProcess::remediateKillProcess(TaskT task, std::string procRoot)
    : task_(std::move(task)), procRoot_(std::move(procRoot)) {}

gostd::Result<void> remediateKillProcess::Process(RunningConfigT&) {
    auto params = decodeParams<RemediateProcessParams>(task_);
    if (!params) return gostd::Unexpected(params.error());
    // A failed search is reported as the failure it is, not as a process that is not there.
    auto pids = vlib::vlib::GetPidsByExePath(params->Path, procRoot_);
    if (!pids) return gostd::Unexpected(pids.error());
    if (pids->empty()) {
        task_.Results = gostd::Sprintf("Process with Path %s not found", params->Path);
        return {};
    }
    if (std::find(pids->begin(), pids->end(), params->Pid) == pids->end()) {
        task_.Results = gostd::Sprintf("Process with PID %d not found", params->Pid);
        return {};
    }
    if (auto killed = vlib::vlib::KillProcessByPid(static_cast<std::int32_t>(params->Pid)); !killed) {
        return gostd::Unexpected(gostd::Errorf("failed to kill process with path %s and pid %d: %w", params->Path,
                                               params->Pid, killed.error()));
    }
    task_.Results = gostd::Sprintf("Process %s with PID %d was successfully killed.", params->Path, params->Pid);
    return {};
}

remediateLaunchItemTask::remediateLaunchItemTask(TaskT task, vlib::launchitem::Tools tools)
    : task_(std::move(task)), tools_(tools) {}

gostd::Result<void> remediateLaunchItemTask::Process(RunningConfigT&) {
    auto params = decodeParams<RemediateLaunchItemParams>(task_);
    if (!params) return gostd::Unexpected(params.error());
    const auto item = vlib::launchitem::New(params->PlistFilePath, tools_);
    if (auto failure = item->Err()) return gostd::Unexpected(*failure);
    if (!params->BinarySha256.empty() && !item->CompareHash(params->BinarySha256)) {
        return gostd::Unexpected(Error("sha256 Hash does not match"));
    }
    if (auto failure = item->StopProcess(tools_)) return gostd::Unexpected(*failure);
    // The property list goes; the program it named stays.
    const auto removed =
        standardRemediator().RemediateFile({params->PlistFilePath, "", false, &standardAclController()});
    if (removed.Err) return gostd::Unexpected(*removed.Err);
    return {};
}

bool LaunchItemsEqual(const std::vector<std::shared_ptr<vlib::launchitem::LaunchItem>>& a,
                      const std::vector<std::shared_ptr<vlib::launchitem::LaunchItem>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) {
            if (a[i] != b[i]) return false;
            continue;
        }
        if (!a[i]->Equal(*b[i])) return false;
    }
    return true;
}

void addRemediationTasks(TaskFactories& factories) {
    factories.common["remediate_file"] = [](TaskT task) {
        return std::make_shared<remediateFileTask>(std::move(task));
    };
    factories.common["remediate_directory"] = [](TaskT task) {
        return std::make_shared<remediateDirectoryTask>(std::move(task));
    };
    factories.common["remediate_process"] = [](TaskT task) {
        return std::make_shared<remediateKillProcess>(std::move(task));
    };
    factories.platform["remediate_launch_item"] = [](TaskT task) {
        return std::make_shared<remediateLaunchItemTask>(std::move(task));
    };
}

}  // namespace tarvelon::agent
