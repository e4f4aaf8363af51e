#include "agent/tasks/evidence/diagnostics_task.h"

#include <chrono>

#include "agent/config/agent_config.h"
#include "agent/tasks/evidence/self_profile.h"
#include "platform/foundation/base64.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Result;

namespace {

constexpr auto kWindow = std::chrono::seconds(60);

std::int64_t unixNanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string encoded(const std::string& profile) { return platform::foundation::base64Encode(profile); }

// Waits out one window and gives the profile of the recording over it.
std::string afterWindow(vlib::context::Sleeper& sleeper, bool mutex) {
    const auto start = unixNanosNow();
    const auto started = std::chrono::steady_clock::now();
    sleeper.Sleep(vlib::context::Background(), kWindow);
    return encoded(selfprofile::contentionProfile(mutex, start, std::chrono::steady_clock::now() - started));
}

}  // namespace

json::Value diagnosticsTaskResults::toValue() const {
    json::Value value = json::Value::object();
    const std::pair<const char*, const std::string*> members[] = {
        {kStackDumpKey, &StackDump},     {"cpu", &Cpu},     {"heap", &Heap},   {"allocs", &Allocs},
        {"threadcreate", &Threadcreate}, {"block", &Block}, {"mutex", &Mutex},
    };
    for (const auto& [key, text] : members) {
        if (!text->empty()) value[key] = *text;
    }
    return value;
}

diagnosticsTask::diagnosticsTask(TaskT task, vlib::context::Sleeper* sleeper)
    : task_(std::move(task)), sleeper_(sleeper != nullptr ? sleeper : &vlib::context::systemSleeper()) {}

Result<void> diagnosticsTask::Process(RunningConfigT&) {
    diagnosticsTaskParams params;
    if (auto decoded = json::Unmarshal(task_.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task_.Params.bytes));
    }
    diagnosticsTaskResults results;
    if (params.StackDump) {
        log::Debug("retrieving stack traces of all threads of execution");
        results.StackDump = selfprofile::formatThreadStacks(selfprofile::captureThreadStacks());
    }
    if (params.Cpu) {
        log::Debug("retrieving a sampling of processor usage");
        // Another sampling under way: nothing is sampled and nothing waited for.
        if (selfprofile::startCpuSampling()) {
            sleeper_->Sleep(vlib::context::Background(), kWindow);
            if (auto samples = selfprofile::stopCpuSampling()) results.Cpu = encoded(selfprofile::cpuProfile(*samples));
        }
    }
    if (params.Heap) {
        log::Debug("retrieving a sampling of memory allocations of live objects");
        results.Heap = encoded(selfprofile::memoryProfile(selfprofile::allocatorTotals(true), false, unixNanosNow()));
    }
    if (params.Allocs) {
        log::Debug("retrieving a sampling of all past memory allocations");
        results.Allocs = encoded(selfprofile::memoryProfile(selfprofile::allocatorTotals(false), true, unixNanosNow()));
    }
    if (params.Threadcreate) {
        log::Debug("retrieving stack traces that led to the creation of new OS threads");
        results.Threadcreate = encoded(selfprofile::threadProfile(selfprofile::captureThreadStacks(), unixNanosNow()));
    }
    if (params.Block) {
        log::Debug("retrieving stack traces that led to blocking on synchronization primitives");
        results.Block = afterWindow(*sleeper_, false);
    }
    if (params.Mutex) {
        log::Debug("retrieving stack traces of holders of contended mutexes");
        results.Mutex = afterWindow(*sleeper_, true);
    }
    task_.Results = results.toValue();
    return {};
}

void addDiagnosticsTask(TaskFactories& factories) {
    factories.common["diagnostics"] = [](TaskT task) { return std::make_shared<diagnosticsTask>(std::move(task)); };
}

}  // namespace tarvelon::agent
