#pragma once

// The tasks that remove what the portal designates: a file, a folder (never in a protected system
// location), a process by executable and id, and a launch agent or daemon (stopped in launchd, its
// property list deleted, its program kept). None is read-only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/tasks/files/file_info.h"  // cleanPath
#include "agent/tasks/task.h"
#include "vlib/launchitem/launchitem.h"
#include "vlib/security/security.h"
#include "vlib/vlib/remediation.h"

namespace tarvelon::agent {

struct RemediateFileTaskParams {
    std::string File;
    bool AllowDeleteOnReboot = false;

    static constexpr auto jsonFields() {
        using T = RemediateFileTaskParams;
        return vlib::json::fields(&T::File, "file", &T::AllowDeleteOnReboot, "allow_delete_on_reboot");
    }
};

struct RemediateDirectoryTaskParams {
    std::string File;
    bool Recursive = false;
    bool AllowDeleteOnReboot = false;

    static constexpr auto jsonFields() {
        using T = RemediateDirectoryTaskParams;
        return vlib::json::fields(&T::File, "file", &T::Recursive, "recursive", &T::AllowDeleteOnReboot,
                                  "allow_delete_on_reboot");
    }
};

struct RemediateProcessParams {
    std::int64_t Pid = 0;
    std::string Path;

    static constexpr auto jsonFields() {
        using T = RemediateProcessParams;
        return vlib::json::fields(&T::Pid, "pid", &T::Path, "path");
    }
};

struct RemediateLaunchItemParams {
    std::string PlistFilePath;
    std::string BinarySha256;

    static constexpr auto jsonFields() {
        using T = RemediateLaunchItemParams;
        return vlib::json::fields(&T::PlistFilePath, "plist_file_path", &T::BinarySha256, "binary_sha256");
    }
};

// What the file and folder tasks delete through; the standard implementations by default.
struct RemediationTools {
    vlib::security::AclController* AclController = nullptr;
    vlib::vlib::FileRemediator* FileRemediator = nullptr;
};

class remediateFileTask final : public TaskI {
public:
    explicit remediateFileTask(TaskT task, RemediationTools tools = {});
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    RemediationTools tools_;
};

class remediateDirectoryTask final : public TaskI {
public:
    explicit remediateDirectoryTask(TaskT task, RemediationTools tools = {});
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    RemediationTools tools_;
};

class remediateKillProcess final : public TaskI {
public:
    // `procRoot`: where the process list is read (tests give their own).
    explicit remediateKillProcess(TaskT task, std::string procRoot = "/proc");
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    std::string procRoot_;
};

class remediateLaunchItemTask final : public TaskI {
public:
    explicit remediateLaunchItemTask(TaskT task, vlib::launchitem::Tools tools = {});
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::launchitem::Tools tools_;
};

// Whether a cleaned absolute folder path may be deleted: its lower-cased text against the rule
// table, and the same for the path with its existing parent folders resolved (so a linked parent
// cannot lead into a protected location). The last component is never followed: a link there is
// removed itself.
bool isRemediableDirectory(const std::string& path);

// Same length, and each item `Equal` to the other list's item at its position.
bool LaunchItemsEqual(const std::vector<std::shared_ptr<vlib::launchitem::LaunchItem>>& a,
                      const std::vector<std::shared_ptr<vlib::launchitem::LaunchItem>>& b);

// Adds the four task types to the factory maps.
void addRemediationTasks(TaskFactories& factories);

}  // namespace tarvelon::agent
