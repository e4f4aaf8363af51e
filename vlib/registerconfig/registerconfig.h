#pragma once

// A small read-only view of the enrolment file "AgentConfig.plist" for the service executables
// (the agent's `update` command, the updater and the update helper): the agent id, the API key
// and the API base URL, and whether the agent counts as registered.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::registerconfig {

struct AgentConfig {
    std::uint32_t AgentId = 0;
    std::string ApiKey;
    std::string ApiUrl;
    // Always the process-wide debug switch after a load (see `SetDebug`).
    bool Debug = false;
    bool DisableWatchdog = false;

    // A registered agent has an id and an API key; the URL is not looked at.
    bool IsRegistered() const { return AgentId != 0 && !ApiKey.empty(); }
};

// The enrolment file's name, relative to the working directory (the agent directory for the
// services, which launchd starts there).
inline constexpr const char* kConfigFileName = "AgentConfig.plist";
inline constexpr std::int64_t kMaxConfigSize = 64 * 1024;

// Reads "AgentConfig.plist" from the working directory (at most 64 KiB) into `config`. On failure
// the record keeps its earlier values. The API key is registered as a secret with the log writer.
// The error reporter's metadata is refreshed on every way out.
platform::gostd::Result<void> Load(AgentConfig& config);

// Opens the property list at `path` (an open failure returned as it is) and reads at most
// kMaxConfigSize bytes of it; the enrolment file's readers share this.
platform::gostd::Result<std::string> ReadConfigBytes(const std::string& path);

// The process-wide debug switch that decides `Debug` after every load. It starts off and nothing
// sets it in the shipped executables: the file's own "Debug" key never reaches callers.
void SetDebug(bool debug);

// The agent directory under the root folder, where the enrolment file lives.
std::string AgentDirectory();

// Loads the enrolment record into the given one (registerconfig::Load by default).
using ConfigLoader = std::function<platform::gostd::Result<void>(AgentConfig&)>;

// Loads a fresh record; a failure is returned and `held` stays. The fresh record replaces `held`
// only when its agent id is not 0 and differs from the held one.
platform::gostd::Result<void> RefreshConfig(AgentConfig& held, const ConfigLoader& load = {});

}  // namespace tarvelon::vlib::registerconfig
