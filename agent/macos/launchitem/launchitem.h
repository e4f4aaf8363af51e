#pragma once

// Acting on launchd services through `launchctl`.

#include <string>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"

namespace tarvelon::agent::launchitem {

// Enables a launchd service target ("system/<label>") with `launchctl enable`, within one hour.
// Exit status 1: "this command requires privileged permissions"; 64: "not enough or improper
// arguments given"; any other failure as the runner gave it.
platform::gostd::Result<void> Enable(const std::string& target,
                                     vlib::command::Runner& runner = vlib::command::systemRunner());

// The exit status of a failed tool run ("exit status N" in the error's chain), or none.
std::optional<int> exitStatusOf(const platform::gostd::Error& error);

}  // namespace tarvelon::agent::launchitem
