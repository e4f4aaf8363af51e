#include "agent/tasks/evidence/self_profile.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tarvelon/agent/pprof/profile.pb.h"

namespace tarvelon::agent::selfprofile {

namespace {

namespace pprof = tarvelon::agent::pprof;

constexpr int kMaxFrames = 64;
// The handler's own frame and the kernel's signal trampoline come before the interrupted code.
constexpr int kSignalFrames = 2;
constexpr int kCpuHz = 100;
// 80 s of one fully busy core at 100 Hz; more samples in one sampling are counted as dropped.
constexpr std::size_t kCpuSlots = 8192;

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::int64_t unixNanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first call of backtrace() loads the unwinder (which allocates); never let that happen in a
// signal handler.
void loadUnwinder() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* frames[4];
        [[maybe_unused]] const int depth = ::backtrace(frames, 4);
    });
}

Stack framesFrom(void* const* frames, int depth, int skip) {
    Stack stack;
    for (int i = skip; i < depth; ++i) stack.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
    return stack;
}

// ---- processor sampling ----

struct CpuSlot {
    std::atomic<int> depth{0};
    void* frames[kMaxFrames];
};

struct CpuState {
    std::atomic<bool> running{false};    // a sampling is under way: only its starter touches the rest
    std::atomic<bool> recording{false};  // handlers record
    std::atomic<int> inHandler{0};       // handlers between their check of `recording` and their end
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> dropped{0};
    CpuSlot* slots = nullptr;  // made by the first sampling, kept for the next ones
    std::int64_t startUnixNanos = 0;
    std::chrono::steady_clock::time_point started;
};

CpuState& cpuState() {
    static CpuState* const state = new CpuState;
    return *state;
}

void cpuSignalHandler(int) {
    const int saved = errno;
    CpuState& state = cpuState();
    state.inHandler.fetch_add(1);
    if (state.recording.load()) {
        const std::size_t index = state.next.fetch_add(1);
        if (index < kCpuSlots) {
            CpuSlot& slot = state.slots[index];
            slot.depth.store(::backtrace(slot.frames, kMaxFrames));
        } else {
            state.dropped.fetch_add(1);
        }
    }
    state.inHandler.fetch_sub(1);
    errno = saved;
}

void installCpuHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Stays installed: a SIGPROF still pending after a sampling would otherwise end the process.
        struct sigaction action {};
        action.sa_handler = cpuSignalHandler;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGPROF, &action, nullptr);
    });
}

void setProfilingTimer(bool on) {
    itimerval timer{};
    if (on) {
        timer.it_interval.tv_usec = 1'000'000 / kCpuHz;
        timer.it_value = timer.it_interval;
    }
    ::setitimer(ITIMER_PROF, &timer, nullptr);
}

// ---- thread stacks ----

struct ThreadSlot {
    // The thread asked to record its stack; the handler claims the slot by setting it to -1, the
    // requester withdraws an unanswered request by setting it to 0.
    std::atomic<pid_t> owner{0};
    int depth = 0;
    void* frames[kMaxFrames];
    sem_t done;
};

ThreadSlot& threadSlot() {
    static ThreadSlot* const slot = [] {
        auto* made = new ThreadSlot;
        ::sem_init(&made->done, 0, 0);
        return made;
    }();
    return *slot;
}

int stackSignal() { return SIGRTMAX - 3; }

void stackSignalHandler(int) {
    const int saved = errno;
    ThreadSlot& slot = threadSlot();
    pid_t expected = currentTid();
    if (slot.owner.compare_exchange_strong(expected, -1)) {
        slot.depth = ::backtrace(slot.frames, kMaxFrames);
        ::sem_post(&slot.done);
    }
    errno = saved;
}

void installStackHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = stackSignalHandler;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(stackSignal(), &action, nullptr);
    });
}

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::vector<pid_t> threadIds() {
    std::vector<pid_t> ids;
    DIR* folder = ::opendir("/proc/self/task");
    if (folder == nullptr) return ids;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
    }
    ::closedir(folder);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Asks one other thread for its stack.
bool requestStack(pid_t tid, std::chrono::milliseconds wait, Stack& frames) {
    ThreadSlot& slot = threadSlot();
    while (::sem_trywait(&slot.done) == 0) {
    }
    slot.owner.store(tid);
    if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
        slot.owner.store(0);
        return false;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
    while (true) {
        if (::sem_clockwait(&slot.done, CLOCK_MONOTONIC, &deadline) == 0) break;
        if (errno == EINTR) continue;
        pid_t expected = tid;
        if (slot.owner.compare_exchange_strong(expected, 0)) return false;
        // The handler took the request just now: it ends soon.
        while (::sem_wait(&slot.done) != 0) {
        }
        break;
    }
    frames = framesFrom(slot.frames, slot.depth, kSignalFrames);
    slot.owner.store(0);
    return true;
}

// ---- symbols ----

struct Symbol {
    std::string function;
    std::string module;
    std::uintptr_t offset = 0;
};

// `exact`: the address is the interrupted instruction itself; otherwise a return address, looked
// up one byte earlier so that a call at a function's end names that function.
Symbol symbolize(std::uintptr_t address, bool exact) {
    Symbol symbol;
    const std::uintptr_t lookup = exact || address == 0 ? address : address - 1;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(lookup), &info) == 0 || info.dli_fname == nullptr) {
        symbol.function = "??";
        symbol.offset = address;
        return symbol;
    }
    symbol.module = info.dli_fname;
    symbol.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (info.dli_sname != nullptr) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
        symbol.function = status == 0 && demangled ? demangled.get() : info.dli_sname;
    } else {
        symbol.function = "??";
    }
    return symbol;
}

// ---- profiles ----

class ProfileBuilder {
public:
    ProfileBuilder() { index(""); }

    std::int64_t index(const std::string& text) {
        const auto [found, added] = strings_.try_emplace(text, static_cast<std::int64_t>(strings_.size()));
        if (added) profile_.add_string_table(text);
        return found->second;
    }
    void sampleType(const std::string& type, const std::string& unit) {
        auto* value = profile_.add_sample_type();
        value->set_type(index(type));
        value->set_unit(index(unit));
    }
    void period(const std::string& type, const std::string& unit, std::int64_t period) {
        profile_.mutable_period_type()->set_type(index(type));
        profile_.mutable_period_type()->set_unit(index(unit));
        profile_.set_period(period);
    }
    void defaultSampleType(const std::string& type) { profile_.set_default_sample_type(index(type)); }
    void comment(const std::string& text) { profile_.add_comment(index(text)); }
    void times(std::int64_t startUnixNanos, std::chrono::nanoseconds duration) {
        profile_.set_time_nanos(startUnixNanos);
        profile_.set_duration_nanos(duration.count());
    }

    // `interrupted`: the first frame is an interrupted instruction rather than a return address.
    pprof::Sample* sample(const Stack& stack, const std::vector<std::int64_t>& values, bool interrupted) {
        auto* sample = profile_.add_sample();
        for (std::size_t i = 0; i < stack.size(); ++i)
            sample->add_location_id(location(stack[i], interrupted && i == 0));
        for (const auto value : values) sample->add_value(value);
        return sample;
    }
    void label(pprof::Sample* sample, const std::string& key, const std::string& text) {
        auto* label = sample->add_label();
        label->set_key(index(key));
        label->set_str(index(text));
    }

    std::string finish() { return gzipBytes(profile_.SerializeAsString()); }

private:
    std::uint64_t location(std::uintptr_t address, bool exact) {
        const auto key = std::make_pair(address, exact);
        if (const auto found = locations_.find(key); found != locations_.end()) return found->second;
        const Symbol symbol = symbolize(address, exact);
        auto* location = profile_.add_location();
        const std::uint64_t id = locations_.size() + 1;
        location->set_id(id);
        location->set_address(address);
        location->add_line()->set_function_id(function(symbol));
        locations_.emplace(key, id);
        return id;
    }
    std::uint64_t function(const Symbol& symbol) {
        const std::string key = symbol.function + '\0' + symbol.module;
        if (const auto found = functions_.find(key); found != functions_.end()) return found->second;
        auto* function = profile_.add_function();
        const std::uint64_t id = functions_.size() + 1;
        function->set_id(id);
        function->set_name(index(symbol.function));
        function->set_system_name(index(symbol.function));
        function->set_filename(index(symbol.module));
        functions_.emplace(key, id);
        return id;
    }

    pprof::Profile profile_;
    std::unordered_map<std::string, std::int64_t> strings_;
    std::map<std::pair<std::uintptr_t, bool>, std::uint64_t> locations_;
    std::unordered_map<std::string, std::uint64_t> functions_;
};

}  // namespace

std::vector<ThreadStack> captureThreadStacks(std::chrono::milliseconds wait) {
    static std::mutex captureMutex;  // one capture at a time: the slot is shared
    std::lock_guard lock(captureMutex);
    loadUnwinder();
    installStackHandler();
    const pid_t self = currentTid();
    std::vector<ThreadStack> threads;
    for (const pid_t tid : threadIds()) {
        ThreadStack thread;
        thread.tid = tid;
        thread.name = threadName(tid);
        if (tid == self) {
            void* frames[kMaxFrames];
            thread.frames = framesFrom(frames, ::backtrace(frames, kMaxFrames), 0);
            thread.captured = true;
        } else {
            thread.captured = requestStack(tid, wait, thread.frames);
        }
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::string formatThreadStacks(const std::vector<ThreadStack>& threads) {
    std::string out;
    char offset[32];
    for (const auto& thread : threads) {
        out += "thread " + std::to_string(thread.tid) + " [" + thread.name + "]:\n";
        if (!thread.captured) out += "\t(stack not available)\n";
        for (std::size_t i = 0; i < thread.frames.size(); ++i) {
            const Symbol symbol = symbolize(thread.frames[i], false);
            std::snprintf(offset, sizeof offset, " +0x%zx", static_cast<std::size_t>(symbol.offset));
            out += symbol.function + "\n\t" + (symbol.module.empty() ? "?" : symbol.module) + offset + "\n";
        }
        out += "\n";
    }
    return out;
}

bool startCpuSampling() {
    CpuState& state = cpuState();
    bool expected = false;
    if (!state.running.compare_exchange_strong(expected, true)) return false;
    loadUnwinder();
    if (state.slots == nullptr) state.slots = new CpuSlot[kCpuSlots];
    for (std::size_t i = 0; i < kCpuSlots; ++i) state.slots[i].depth.store(0);
    state.next.store(0);
    state.dropped.store(0);
    state.startUnixNanos = unixNanosNow();
    state.started = std::chrono::steady_clock::now();
    installCpuHandler();
    state.recording.store(true);
    setProfilingTimer(true);
    return true;
}

std::optional<CpuSamples> stopCpuSampling() {
    CpuState& state = cpuState();
    if (!state.running.load()) return std::nullopt;
    setProfilingTimer(false);
    state.recording.store(false);
    while (state.inHandler.load() != 0) std::this_thread::yield();

    CpuSamples samples;
    samples.period = std::chrono::nanoseconds(1'000'000'000 / kCpuHz);
    samples.startUnixNanos = state.startUnixNanos;
    samples.duration = std::chrono::steady_clock::now() - state.started;
    samples.dropped = state.dropped.load();
    const std::size_t taken = std::min(state.next.load(), kCpuSlots);
    for (std::size_t i = 0; i < taken; ++i) {
        const int depth = state.slots[i].depth.load();
        if (depth <= kSignalFrames) continue;
        ++samples.stacks[framesFrom(state.slots[i].frames, depth, kSignalFrames)];
    }
    state.running.store(false);
    return samples;
}

AllocatorTotals allocatorTotals(bool trimFirst) {
    if (trimFirst) ::malloc_trim(0);
    const struct mallinfo2 info = ::mallinfo2();
    return {static_cast<std::int64_t>(info.uordblks), static_cast<std::int64_t>(info.hblkhd)};
}

std::string cpuProfile(const CpuSamples& samples) {
    ProfileBuilder builder;
    builder.sampleType("samples", "count");
    builder.sampleType("cpu", "nanoseconds");
    builder.period("cpu", "nanoseconds", samples.period.count());
    builder.times(samples.startUnixNanos, samples.duration);
    for (const auto& [stack, count] : samples.stacks) {
        builder.sample(stack, {count, count * samples.period.count()}, true);
    }
    if (samples.dropped > 0) {
        builder.comment(std::to_string(samples.dropped) + " samples dropped: the sample buffer was full");
    }
    return builder.finish();
}

std::string memoryProfile(const AllocatorTotals& totals, bool allocs, std::int64_t unixNanos) {
    ProfileBuilder builder;
    builder.sampleType("alloc_objects", "count");
    builder.sampleType("alloc_space", "bytes");
    builder.sampleType("inuse_objects", "count");
    builder.sampleType("inuse_space", "bytes");
    builder.period("space", "bytes", 1);
    builder.defaultSampleType(allocs ? "alloc_space" : "inuse_space");
    builder.times(unixNanos, std::chrono::nanoseconds(0));
    builder.comment(
        "allocator totals (glibc mallinfo2): no per-allocation stacks or object counts are recorded, and allocated "
        "space counts only the space still in use");
    builder.label(builder.sample({}, {0, totals.arenaInUse, 0, totals.arenaInUse}, false), "pool", "arena");
    builder.label(builder.sample({}, {0, totals.mappedInUse, 0, totals.mappedInUse}, false), "pool", "mmap");
    return builder.finish();
}

std::string threadProfile(const std::vector<ThreadStack>& threads, std::int64_t unixNanos) {
    ProfileBuilder builder;
    builder.sampleType("threadcreate", "count");
    builder.period("threadcreate", "count", 1);
    builder.times(unixNanos, std::chrono::nanoseconds(0));
    builder.comment("the stacks of the threads alive now; where each was created is not recorded");
    for (const auto& thread : threads) builder.label(builder.sample(thread.frames, {1}, false), "thread", thread.name);
    return builder.finish();
}

std::string contentionProfile(bool mutex, std::int64_t startUnixNanos, std::chrono::nanoseconds window) {
    ProfileBuilder builder;
    builder.sampleType("contentions", "count");
    builder.sampleType("delay", "nanoseconds");
    builder.period("contentions", "count", 1);
    builder.times(startUnixNanos, window);
    builder.comment(mutex ? "no contended locks are recorded: this build does not instrument its locks"
                          : "no blocking events are recorded: this build does not instrument its locks");
    return builder.finish();
}

std::string gzipBytes(const std::string& bytes) {
    z_stream stream{};
    if (::deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(::deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = ::deflate(&stream, Z_FINISH);
    out.resize(status == Z_STREAM_END ? stream.total_out : 0);
    ::deflateEnd(&stream);
    return out;
}

}  // namespace tarvelon::agent::selfprofile
