#include "agent/global/global.h"

#include <algorithm>
#include <atomic>

#include "platform/gostd/duration.h"
#include "vlib/log/log.h"

namespace tarvelon::agent::global {

namespace {

std::atomic<bool> accelerated{false};
std::atomic<std::int64_t> pauseMilliseconds{kDefaultProcessingPause.count()};

}  // namespace

bool SetAcceleratedProcessing(bool value) { return accelerated.exchange(value); }

bool AcceleratedProcessing() { return accelerated.load(); }

void SetProcessingPause(std::chrono::milliseconds pause) { pauseMilliseconds.store(pause.count()); }

std::chrono::milliseconds ProcessingPause() { return std::chrono::milliseconds(pauseMilliseconds.load()); }

void DelayProcessing(vlib::context::Sleeper& sleeper) {
    auto pause = ProcessingPause();
    if (pause.count() <= 0) return;
    if (AcceleratedProcessing()) pause = std::min(pause, kAcceleratedProcessingPause);
    vlib::log::Tracef("delaying survey processing for %s", platform::gostd::formatDuration(pause));
    sleeper.Sleep(vlib::context::Background(), pause);
}

}  // namespace tarvelon::agent::global
