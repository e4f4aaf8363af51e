#pragma once

// "get_macos_system_logs": exports the unified-log entries of the application, the system
// extension and (with both) the uploader for a time window into a JSON file under /tmp, from where
// a later "get_file" task fetches it. The export is made by the `log` tool; the file is created
// exclusively (never through an existing file or link) and kept for the portal.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/tasks/task.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct GetMacOSSystemLogsParams {
    bool GetAgentLogs = false;
    bool GetExtensionLogs = false;
    bool IncludeInfo = false;
    bool IncludeDebug = false;
    std::string StartTime;
    std::string EndTime;
    std::int64_t MaxMbSize = 0;

    static constexpr auto jsonFields() {
        using T = GetMacOSSystemLogsParams;
        return vlib::json::fields(&T::GetAgentLogs, "log_agent", &T::GetExtensionLogs, "log_extension", &T::IncludeInfo,
                                  "include_info", &T::IncludeDebug, "include_debug", &T::StartTime, "start_time",
                                  &T::EndTime, "end_time", &T::MaxMbSize, "max_mb_size");
    }
};

struct GetMacOSSystemLogsResult {
    std::string ArchivePath;
    std::int64_t ArchiveSizeMb = 0;  // bytes written, despite the name

    static constexpr auto jsonFields() {
        using T = GetMacOSSystemLogsResult;
        return vlib::json::fields(&T::ArchivePath, "archive_path", &T::ArchiveSizeMb, "archive_size_mb");
    }
};

// The largest export in MiB when the portal names none (or less than 1).
inline constexpr std::int64_t kDefaultSystemLogMaxMb = 35;

// The `log` predicate for the chosen subsystems, always also matching processes named
// "com.tarvelon.*". At least one flag must be set.
std::string systemLogPredicate(bool agentLogs, bool extensionLogs);
// The arguments of `log` for the parameters: show [--info] [--debug] --predicate ... --start ...
// --end ... --style json.
std::vector<std::string> systemLogArguments(const GetMacOSSystemLogsParams& params);
// "/tmp/tarvelon_syslog_<host>_<start date>-<end date>-<unix seconds>.json" (not yet rooted): each
// time text up to its first space; "/" and NUL in the host and time segments become "_", so the
// name never leaves /tmp.
std::string systemLogExportName(const std::string& host, const std::string& startTime, const std::string& endTime,
                                std::int64_t unixSeconds);

class getMacOSSystemLogs final : public TaskI {
public:
    // `runner`: where `log` runs (null: the system's runner).
    explicit getMacOSSystemLogs(TaskT task, vlib::command::Runner* runner = nullptr);
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::command::Runner* runner_;
};

// Adds "get_macos_system_logs" (a platform type) to the factory maps.
void addSystemLogTask(TaskFactories& factories);

}  // namespace tarvelon::agent
