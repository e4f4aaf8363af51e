#pragma once

// The check-in: a cheap HEAD request to the check-in service every `IntervalCheckNuvo` seconds (plus
// up to 14 s of jitter) that only asks whether the portal has work for this agent. Work pending
// wakes the survey-and-task loop at once; the expensive ping, tasks and surveys run only there.
//
//   auto pending = NuvoPhoneHome(config);          // true: the portal has work
//   std::thread([&] { NuvoThread(config); });      // the service's check-in thread

#include <chrono>
#include <functional>

#include "agent/config/agent_config.h"
#include "agent/surveyloop/surveyloop.h"
#include "platform/gostd/error.h"
#include "vlib/context/context.h"
#include "vlib/context/sleeper.h"
#include "vlib/http/client.h"

namespace tarvelon::agent {

// `low` when both are equal, else `low` plus a uniform random whole number below `high - low`.
int AddJitter(int low, int high);

// The time limit of one check-in request.
inline constexpr std::chrono::seconds kNuvoRequestLimit{60};
// The pause before the first check-in, and the longest back-off added after failures.
inline constexpr std::chrono::seconds kNuvoFirstWait{30};
inline constexpr std::chrono::seconds kNuvoBackoffStep{5};
inline constexpr std::chrono::seconds kNuvoBackoffLimit{180};

// The clients of a check-in; null members take the platform's defaults (no pinning, the system's
// resolver, redirects followed; and the same through the fallback resolver).
struct NuvoClients {
    const vlib::http::Client* client = nullptr;
    const vlib::http::Client* fallback = nullptr;
};

// One check-in with a consistent copy of the configuration: a HEAD request to each URL of
// `NuvoUrl` (comma-separated) in order. 200 answers work pending and 404 nothing pending at once;
// 500 and above is that URL's failure; any other status is neither. After the last URL: nothing
// pending, failing with the last URL's failure if it had one.
gostd::Result<bool> NuvoPhoneHome(const AgentConfigT& config, const NuvoClients& clients = {});
gostd::Result<bool> NuvoPhoneHome(const RunningConfigT& config, const NuvoClients& clients = {});

// What the check-in thread uses of the rest of the service; empty members take the real ones.
struct NuvoThreadHooks {
    vlib::context::Sleeper* sleeper = nullptr;
    // Ends the thread at its next pause (tests); by default the thread runs for the process's life.
    vlib::context::Context context{};
    std::function<int(int low, int high)> jitter;
    std::function<gostd::Result<bool>(const AgentConfigT&)> phoneHome;
    // Cancels the survey under way, if any (the survey's cancel context).
    std::function<void()> cancelSurvey;
    // Sends on the trigger channel, waiting until the loop takes the value.
    std::function<void(surveyloop::SurveyTrigger)> trigger;
};

// The check-in thread's work: waits 30 s, then checks in forever with jitter and a back-off of 5 s
// per failure (at most 180 s, reset by a success). Work pending sets the accelerated-processing
// flag, cancels the survey under way and sends "tasks only" on the trigger channel. A fault inside
// is reported ("agent panic", "nuvo") and ends the thread only.
void NuvoThread(const RunningConfigT& config, const NuvoThreadHooks& hooks = {});

}  // namespace tarvelon::agent
