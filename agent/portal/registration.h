#pragma once

// Registration, verification and identity. The portal knows an agent only by the number and API
// key it hands out when the agent registers with the organisation's account key; the agent checks
// them with the portal before every task cycle (verification), which is how it learns they were
// revoked, and then registers again.
//
// The operations on the running record are members of `RunningConfigT` (agent_config.h, defined in
// registration.cpp); the records are in registration_info.h, the portal client in portal.h.

#include <chrono>
#include <functional>
#include <string>

#include "agent/config/agent_config.h"
#include "agent/config/registration_info.h"
#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"
#include "vlib/osinfo/osinfo.h"

namespace tarvelon::agent {

// Pauses of the service's registration steps and of the command line's.
inline constexpr int kRegisterAttempts = 6;
inline constexpr int kPersistAttempts = 3;
inline constexpr int kFetchAttempts = 3;
inline constexpr std::chrono::seconds kRegistrationPause{60};
inline constexpr int kInstallAttempts = 2;
inline constexpr std::chrono::seconds kInstallPause{5};

// Runs the operation up to `attempts` times, pausing between failures (each logged as
// "<name> failed (<n>/<attempts>): <error>"); the last failure, or none.
gostd::Result<void> retry(const std::string& name, const std::function<gostd::Result<void>()>& operation, int attempts,
                          std::chrono::nanoseconds pause,
                          vlib::context::Sleeper& sleeper = vlib::context::systemSleeper());

// The `register` command: the configuration file (over `config` when given) and, when it holds no
// credentials yet, one registration with the portal whose answer is written back to the file.
gostd::Result<void> Register(const AgentConfigT* config);

// The service's boot-time source: the kernel's boot time.
class systemBootTimeGetter final : public vlib::osinfo::BootTimeGetter {
public:
    gostd::Result<gostd::Time> BootTime() override { return vlib::osinfo::BootTime(); }
};

}  // namespace tarvelon::agent
