#pragma once

// "diagnostics": profiles the running agent for the portal: a text dump of every thread's stack,
// then processor use, live and past memory, the threads, blocking and lock contention, each as
// asked, in that order, each a pprof profile (gzip, standard base64) except the text dump. The
// processor, blocking and contention collections each cover a 60 s window.

#include <optional>
#include <string>

#include "agent/tasks/task.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

// The portal's key for the stack dump of all threads of execution: pprof's own name for that
// profile.
inline constexpr const char* kStackDumpKey = "goroutine";

struct diagnosticsTaskParams {
    bool StackDump = false;
    bool Cpu = false;
    bool Heap = false;
    bool Allocs = false;
    bool Threadcreate = false;
    bool Block = false;
    bool Mutex = false;

    static constexpr auto jsonFields() {
        using T = diagnosticsTaskParams;
        return vlib::json::fields(&T::StackDump, kStackDumpKey, &T::Cpu, "cpu", &T::Heap, "heap", &T::Allocs, "allocs",
                                  &T::Threadcreate, "threadcreate", &T::Block, "block", &T::Mutex, "mutex");
    }
};

// One text per collection that was asked for and produced something, under the flag's key.
struct diagnosticsTaskResults {
    std::string StackDump;
    std::string Cpu;
    std::string Heap;
    std::string Allocs;
    std::string Threadcreate;
    std::string Block;
    std::string Mutex;

    vlib::json::Value toValue() const;
};

class diagnosticsTask final : public TaskI {
public:
    // `sleeper`: how the 60 s windows pass (null: real time).
    explicit diagnosticsTask(TaskT task, vlib::context::Sleeper* sleeper = nullptr);
    bool IsReadOnly() const override { return true; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::context::Sleeper* sleeper_;
};

// Adds "diagnostics" (a common type) to the factory maps.
void addDiagnosticsTask(TaskFactories& factories);

}  // namespace tarvelon::agent
