#pragma once

// Self-profiling of the agent process for the "diagnostics" task, with what Linux offers without
// help from the code being profiled:
//   - processor use: a SIGPROF timer at 100 Hz of process CPU time; each signal records the stack
//     of the thread it interrupted. One sampling at a time in the process.
//   - thread stacks: every thread of the process is signalled in turn and records its own stack.
//   - memory: the allocator's totals (glibc's mallinfo2); no per-allocation stacks.
// Stacks are symbolised through the dynamic symbol table (dladdr), demangled.
//
// Profiles are written in the pprof format (profile.proto), gzip-compressed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelon::agent::selfprofile {

// Return addresses, innermost frame first.
using Stack = std::vector<std::uintptr_t>;

struct ThreadStack {
    pid_t tid = 0;
    std::string name;
    Stack frames;
    // False when the thread did not answer (it blocks the signal, or ended meanwhile).
    bool captured = false;
};

// The stacks of every thread of this process. One capture at a time; a thread that does not answer
// within `wait` is listed without frames.
std::vector<ThreadStack> captureThreadStacks(std::chrono::milliseconds wait = std::chrono::seconds(1));

// Plain text: per thread "thread <tid> [<name>]:" then one line per frame, then an empty line.
std::string formatThreadStacks(const std::vector<ThreadStack>& threads);

// CPU samples of one sampling: identical stacks counted together.
struct CpuSamples {
    std::map<Stack, std::int64_t> stacks;
    std::int64_t dropped = 0;  // samples that did not fit the buffer
    std::chrono::nanoseconds period{0};
    std::int64_t startUnixNanos = 0;
    std::chrono::nanoseconds duration{0};
};

// Starts sampling the whole process; false (and nothing started) while another sampling runs.
bool startCpuSampling();
// Ends the sampling this process started and hands its samples over; none when none runs.
std::optional<CpuSamples> stopCpuSampling();

// The allocator's totals at this moment (after giving free memory back, when `trimFirst`).
struct AllocatorTotals {
    std::int64_t arenaInUse = 0;   // bytes handed out from the heap arenas
    std::int64_t mappedInUse = 0;  // bytes in separately mapped large blocks
};
AllocatorTotals allocatorTotals(bool trimFirst);

// The pprof profiles, each serialised and gzip-compressed.
std::string cpuProfile(const CpuSamples& samples);
// "heap" (default sample: in-use space) or "allocs" (default sample: allocated space).
std::string memoryProfile(const AllocatorTotals& totals, bool allocs, std::int64_t unixNanos);
// One sample per thread with its stack ("threadcreate").
std::string threadProfile(const std::vector<ThreadStack>& threads, std::int64_t unixNanos);
// "block" or "mutex": valid profiles of their sample types holding no events, covering the window.
std::string contentionProfile(bool mutex, std::int64_t startUnixNanos, std::chrono::nanoseconds window);

// gzip (RFC 1952) of the bytes.
std::string gzipBytes(const std::string& bytes);

}  // namespace tarvelon::agent::selfprofile
