#include "agent/tasks/evidence/system_log_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "agent/config/agent_config.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "platform/gostd/process.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

constexpr auto kLogToolLimit = std::chrono::hours(1);
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr const char* kAppSubsystem = "com.tarvelon.app";
constexpr const char* kExtensionSubsystem = "com.tarvelon.sysext";
constexpr const char* kUploaderSubsystem = "com.tarvelon.Velmora";

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The text up to its first space, with "/" and NUL made harmless for a file name.
std::string nameSegment(std::string_view text, bool toFirstSpace) {
    if (toFirstSpace) text = text.substr(0, text.find(' '));
    std::string out(text);
    for (char& c : out) {
        if (c == '/' || c == '\0') c = '_';
    }
    return out;
}

}  // namespace

std::string systemLogPredicate(bool agentLogs, bool extensionLogs) {
    std::string selection;
    if (agentLogs && extensionLogs) {
        // The uploader's entries come only with both.
        selection = "subsystem IN {" + quoted(kAppSubsystem) + ", " + quoted(kExtensionSubsystem) + ", " +
                    quoted(kUploaderSubsystem) + "}";
    } else {
        selection = "subsystem == " + quoted(agentLogs ? kAppSubsystem : kExtensionSubsystem);
    }
    return "(" + selection + ") or process like " + quoted("com.tarvelon.*");
}

std::vector<std::string> systemLogArguments(const GetMacOSSystemLogsParams& params) {
    std::vector<std::string> args{"show"};
    if (params.IncludeInfo) args.emplace_back("--info");
    if (params.IncludeDebug) args.emplace_back("--debug");
    args.insert(args.end(), {"--predicate", systemLogPredicate(params.GetAgentLogs, params.GetExtensionLogs), "--start",
                             params.StartTime, "--end", params.EndTime, "--style", "json"});
    return args;
}

std::string systemLogExportName(const std::string& host, const std::string& startTime, const std::string& endTime,
                                std::int64_t unixSeconds) {
    return gostd::Sprintf("/tmp/tarvelon_syslog_%s_%s-%s-%d.json", nameSegment(host, false),
                          nameSegment(startTime, true), nameSegment(endTime, true), unixSeconds);
}

getMacOSSystemLogs::getMacOSSystemLogs(TaskT task, vlib::command::Runner* runner)
    : task_(std::move(task)), runner_(runner != nullptr ? runner : &vlib::command::systemRunner()) {}

Result<void> getMacOSSystemLogs::Process(RunningConfigT& config) {
    log::Trace("parsing task parameters");
    GetMacOSSystemLogsParams params;
    if (auto decoded = json::Unmarshal(task_.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task_.Params.bytes));
    }
    if (!params.GetAgentLogs && !params.GetExtensionLogs) {
        return gostd::Unexpected(Error("GetAgentLogs and GetExtensionLogs are both false"));
    }
    if (params.StartTime.empty()) return gostd::Unexpected(Error("no start time provided"));
    if (params.EndTime.empty()) return gostd::Unexpected(Error("no end time provided"));

    auto output = runner_->ExecuteWithTimeout(kLogToolLimit, platform::foundation::rootedPath("/usr/bin/log"),
                                              systemLogArguments(params));
    if (!output) return gostd::Unexpected(output.error());

    const std::int64_t maxMb = params.MaxMbSize < 1 ? kDefaultSystemLogMaxMb : params.MaxMbSize;
    const auto size = static_cast<std::int64_t>(output->size());
    if (size > maxMb * kMiB) {
        return gostd::Unexpected(Error(gostd::Sprintf("log file is %.02f Mb, which is larger than MaxMbSize of %d",
                                                      static_cast<double>(size) / kMiB, maxMb)));
    }

    const std::string path = platform::foundation::rootedPath(
        systemLogExportName(config.HostInfo.Hostname, params.StartTime, params.EndTime, std::time(nullptr)));
    // Exclusive: an existing file or link at the path (someone else's, in a shared folder) is
    // neither followed nor replaced.
    auto file = vlib::file::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) return gostd::Unexpected(file.error());
    log::Debugf("chmod %s: %s", path, gostd::fileModeString(0600));
    if (::fchmod(file->fd(), 0600) != 0) {
        return gostd::Unexpected(gostd::Errorf("unable to chmod %s: %w", path, gostd::pathError("chmod", path, errno)));
    }
    log::Debugf("updating %s", path);
    if (!vlib::file::writeAll(file->fd(), *output)) {
        return gostd::Unexpected(
            gostd::Errorf("unable to update %s: %w", path, gostd::pathError("write", path, errno)));
    }
    log::Tracef("syncing %s", path);
    if (::fsync(file->fd()) != 0) {
        return gostd::Unexpected(gostd::Errorf("unable to sync %s: %w", path, gostd::pathError("sync", path, errno)));
    }
    file->close();

    return task_.SetResults(GetMacOSSystemLogsResult{path, size});
}

void addSystemLogTask(TaskFactories& factories) {
    factories.platform["get_macos_system_logs"] = [](TaskT task) {
        return std::make_shared<getMacOSSystemLogs>(std::move(task));
    };
}

}  // namespace tarvelon::agent
