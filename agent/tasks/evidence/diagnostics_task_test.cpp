#include "agent/tasks/evidence/diagnostics_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/config/agent_config.h"
#include "agent/tasks/evidence/self_profile.h"
#include "platform/foundation/base64.h"
#include "tarvelon/agent/pprof/profile.pb.h"

// A thread parked here shows in the stack dump by this name (exported, so the dynamic symbol table
// has it).
[[gnu::noinline]] void evidenceParkedThread(std::mutex& mutex, std::condition_variable& wake, bool& parked,
                                            bool& done) {
    std::unique_lock lock(mutex);
    parked = true;
    wake.notify_all();
    wake.wait(lock, [&] { return done; });
}

namespace tarvelon::agent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Diagnosed {
    std::optional<std::string> error;
    vlib::json::Value results;
};

Diagnosed diagnose(const std::string& params, vlib::context::Sleeper& sleeper) {
    TaskT task;
    task.ID = 3;
    task.Type = "diagnostics";
    task.Params.bytes = params;
    diagnosticsTask handler(std::move(task), &sleeper);
    RunningConfigT config;
    auto processed = handler.Process(config);
    return {processed ? std::nullopt : std::optional(processed.error().text()), handler.Task().Results};
}

std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    EXPECT_EQ(::inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = ::inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    ::inflateEnd(&stream);
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
}

// The base64 text of a result, decoded, un-gzipped and parsed as a pprof profile.
pprof::Profile profileOf(const vlib::json::Value& results, const std::string& key) {
    pprof::Profile profile;
    const auto decoded = platform::foundation::base64Decode(results.at(key).get<std::string>());
    EXPECT_TRUE(decoded) << key;
    if (!decoded) return profile;
    EXPECT_EQ(decoded->substr(0, 2), "\x1f\x8b") << key;
    EXPECT_TRUE(profile.ParseFromString(gunzip(*decoded))) << key;
    return profile;
}

std::string text(const pprof::Profile& profile, std::int64_t index) {
    return index >= 0 && index < profile.string_table_size() ? profile.string_table(static_cast<int>(index)) : "?";
}

std::vector<std::string> sampleTypes(const pprof::Profile& profile) {
    std::vector<std::string> types;
    for (const auto& type : profile.sample_type())
        types.push_back(text(profile, type.type()) + "/" + text(profile, type.unit()));
    return types;
}

std::vector<std::string> functionNames(const pprof::Profile& profile) {
    std::vector<std::string> names;
    for (const auto& function : profile.function()) names.push_back(text(profile, function.name()));
    return names;
}

TEST(DiagnosticsTask, NoFlagSucceedsAtOnceWithAnEmptyObject) {
    vlib::context::FakeSleeper sleeper;
    const auto run = diagnose("{}", sleeper);
    EXPECT_EQ(run.error, std::nullopt);
    EXPECT_EQ(run.results, vlib::json::Value::object());
    EXPECT_TRUE(sleeper.pauses().empty());
    EXPECT_THAT(diagnose(R"({"cpu":"yes"})", sleeper).error.value_or(""),
                HasSubstr("unable to parse task parameters: "));
    EXPECT_TRUE(NewTask([] {
                    TaskT task;
                    task.Type = "diagnostics";
                    return task;
                }())
                    ->IsReadOnly());
}

TEST(DiagnosticsTask, EachFlagGivesItsOwnCollectionOnly) {
    const std::pair<const char*, std::vector<std::string>> profiles[] = {
        {"cpu", {"samples/count", "cpu/nanoseconds"}},
        {"heap", {"alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"}},
        {"allocs", {"alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"}},
        {"threadcreate", {"threadcreate/count"}},
        {"block", {"contentions/count", "delay/nanoseconds"}},
        {"mutex", {"contentions/count", "delay/nanoseconds"}},
    };
    for (const auto& [key, types] : profiles) {
        vlib::context::FakeSleeper sleeper;
        const auto run = diagnose(std::string(R"({")") + key + R"(":true})", sleeper);
        ASSERT_EQ(run.error, std::nullopt) << key;
        ASSERT_EQ(run.results.size(), 1u) << key;
        const auto profile = profileOf(run.results, key);
        EXPECT_EQ(sampleTypes(profile), types) << key;
        EXPECT_GT(profile.time_nanos(), 0) << key;
        const bool windowed =
            std::string_view(key) == "cpu" || std::string_view(key) == "block" || std::string_view(key) == "mutex";
        EXPECT_EQ(sleeper.pauses(), windowed ? std::vector<vlib::context::Clock::duration>{60s}
                                             : std::vector<vlib::context::Clock::duration>{})
            << key;
    }
}

TEST(DiagnosticsTask, TheStackDumpAndThreadProfileShowEveryThread) {
    std::mutex mutex;
    std::condition_variable wake;
    bool isParked = false;
    bool done = false;
    std::thread parked(evidenceParkedThread, std::ref(mutex), std::ref(wake), std::ref(isParked), std::ref(done));
    {
        // Once the flag is seen under the lock, the thread waits inside the function, lock released.
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return isParked; });
    }

    vlib::context::FakeSleeper sleeper;
    const auto run = diagnose(std::string(R"({")") + kStackDumpKey + R"(":true,"threadcreate":true})", sleeper);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    parked.join();

    ASSERT_EQ(run.error, std::nullopt);
    const std::string dump = run.results.at(kStackDumpKey).get<std::string>();
    EXPECT_THAT(dump, HasSubstr("evidenceParkedThread"));
    EXPECT_THAT(dump, HasSubstr("captureThreadStacks"));
    EXPECT_THAT(dump, HasSubstr("thread " + std::to_string(::gettid()) + " ["));
    EXPECT_THAT(dump, ::testing::Not(HasSubstr("(stack not available)")));

    const auto profile = profileOf(run.results, "threadcreate");
    EXPECT_GE(profile.sample_size(), 2);
    EXPECT_THAT(functionNames(profile), ::testing::Contains(HasSubstr("evidenceParkedThread")));
}

// Counts the profiling signals that reach the process, then hands each to the sampler's handler.
std::atomic<int> profilingSignals{0};
void (*samplerHandler)(int) = nullptr;
void countingProfilingHandler(int signal) {
    profilingSignals.fetch_add(1);
    samplerHandler(signal);
}

TEST(DiagnosticsTask, ProcessorSamplingRecordsBusyStacksAndIsRefusedWhileAnotherRuns) {
    // The window stays busy until the sampler has been signalled often enough: on a crowded machine
    // the kernel may deliver fewer timer signals than the processor time spent should earn.
    constexpr int kWanted = 15;
    int signalled = 0;
    std::chrono::nanoseconds busy{0};
    vlib::context::FakeSleeper sleeper;
    sleeper.setOnSleep([&](vlib::context::Clock::duration) {
        struct sigaction sampler {};
        ASSERT_EQ(::sigaction(SIGPROF, nullptr, &sampler), 0);
        ASSERT_FALSE(sampler.sa_flags & SA_SIGINFO);
        samplerHandler = sampler.sa_handler;
        struct sigaction counting = sampler;
        counting.sa_handler = countingProfilingHandler;
        profilingSignals.store(0);
        ASSERT_EQ(::sigaction(SIGPROF, &counting, nullptr), 0);
        timespec start{}, now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        volatile std::uint64_t sink = 0;
        do {
            for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i) * 7;
        } while (profilingSignals.load() < kWanted && std::chrono::steady_clock::now() < giveUp);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        // The sampler's handler stays installed after the window, as it installed it.
        ASSERT_EQ(::sigaction(SIGPROF, &sampler, nullptr), 0);
        signalled = profilingSignals.load();
        busy = std::chrono::seconds(now.tv_sec - start.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec);
    });
    const auto run = diagnose(R"({"cpu":true})", sleeper);
    ASSERT_EQ(run.error, std::nullopt);
    const auto profile = profileOf(run.results, "cpu");
    EXPECT_EQ(profile.period(), 10'000'000);
    std::int64_t samples = 0;
    for (const auto& sample : profile.sample()) samples += sample.value(0);
    EXPECT_GE(samples, 10) << signalled << " signals in "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()
                           << " ms of processor time";
    EXPECT_THAT(functionNames(profile), ::testing::Contains(HasSubstr("tarvelon::agent")));

    ASSERT_TRUE(selfprofile::startCpuSampling());
    vlib::context::FakeSleeper idle;
    const auto refused = diagnose(R"({"cpu":true,"heap":true})", idle);
    ASSERT_TRUE(selfprofile::stopCpuSampling());
    EXPECT_EQ(refused.error, std::nullopt);
    EXPECT_FALSE(refused.results.contains("cpu"));
    EXPECT_TRUE(refused.results.contains("heap"));
    EXPECT_TRUE(idle.pauses().empty());
}

TEST(DiagnosticsTask, AllFlagsRunEveryCollectionWithThreeWindows) {
    vlib::context::FakeSleeper sleeper;
    const auto run = diagnose(std::string(R"({")") + kStackDumpKey +
                                  R"(":true,"cpu":true,"heap":true,"allocs":true,"threadcreate":true,"block":true,)"
                                  R"("mutex":true})",
                              sleeper);
    ASSERT_EQ(run.error, std::nullopt);
    EXPECT_EQ(run.results.size(), 7u);
    EXPECT_EQ(sleeper.pauses(), (std::vector<vlib::context::Clock::duration>{60s, 60s, 60s}));
    const auto heap = profileOf(run.results, "heap");
    EXPECT_EQ(text(heap, heap.default_sample_type()), "inuse_space");
    std::int64_t inUse = 0;
    for (const auto& sample : heap.sample()) inUse += sample.value(3);
    EXPECT_GT(inUse, 0);
    const auto allocs = profileOf(run.results, "allocs");
    EXPECT_EQ(text(allocs, allocs.default_sample_type()), "alloc_space");
    EXPECT_EQ(profileOf(run.results, "mutex").sample_size(), 0);
}

}  // namespace
}  // namespace tarvelon::agent
