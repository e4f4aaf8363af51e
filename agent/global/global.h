#pragma once

// Process-wide signals of the agent service's threads: the accelerated-processing flag (the portal
// is waiting, so the survey shortens its pauses) and the survey's pause between inventory items.

#include <chrono>
#include <cstdint>

#include "vlib/context/sleeper.h"

namespace tarvelon::agent::global {

// The pause between inventory items at start.
inline constexpr std::chrono::milliseconds kDefaultProcessingPause{225};
// The longest pause while processing is accelerated.
inline constexpr std::chrono::milliseconds kAcceleratedProcessingPause{5};

// Sets or clears the flag; returns the value it had (an atomic exchange).
bool SetAcceleratedProcessing(bool accelerated);
bool AcceleratedProcessing();

// The pause between inventory items (a merged configuration's non-zero `AutorunProcessingDelay`).
void SetProcessingPause(std::chrono::milliseconds pause);
std::chrono::milliseconds ProcessingPause();

// The pause between two inventory items: nothing when the pause is 0 or less, at most 5 ms while
// processing is accelerated. Logs "delaying survey processing for %s" at trace level.
void DelayProcessing(vlib::context::Sleeper& sleeper = vlib::context::systemSleeper());

}  // namespace tarvelon::agent::global
