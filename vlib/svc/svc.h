#pragma once

// Service control shared by the agent, the updater and the update helper: the exit code of a
// failed service verb, and the hook that enables the launchd service before it is installed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"

namespace tarvelon::vlib::svc {

// 0 for "Init already exists"; 2, 37, 113 or 119 for launchctl's "failed: N:" forms (tested in that
// order); 1 for anything else. No error: 0.
int GetErrorCode(const std::optional<platform::gostd::Error>& error);

// Runs `launchctl enable system/<name>`; a failure is printed as "Error enabling service [%s]: %s\n"
// on the error output (standard error by default) and otherwise ignored.
void InstallHook(const std::string& serviceName, command::Runner& runner = command::systemRunner(),
                 const std::function<void(std::string_view)>& errorOutput = {});

}  // namespace tarvelon::vlib::svc
