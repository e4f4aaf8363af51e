// The extension's whole notification pipeline, measured in processor time per event. One round is
// 1,000 processes, each a fork, an exec of one of 50 executables (real files, with an argument of
// its own) and an exit, plus 100 file creations and a mount: replayed messages posted to the
// endpoint-security stand-in, through the client, the process store, labelling with 20 rules (15
// fixed texts, 5 regular expressions), enrichment, and export to stored batches (JSON, zstd, MD5,
// catalog). The baseline in the same run is the same messages through the same client with a
// processor that only releases them: the printed ratio is the pipeline's processor time per event
// over the client's own.
//
// Processor time is the whole process's (every thread: delivery, consumer, workers, export), read
// around the timed part of each round; "events_per_core_second" is events over that time.
//
// BM_TrackedProcessMemory reports the heap growth per tracked process (an exec without exit with
// a realistic command line, its queued envelope and the manager's bookkeeping included) minus the
// bytes of the texts the record holds: "bytes_beyond_strings".

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/releasing_processor.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/endpoint_security/replay.h"
#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_monitor.h"
#include "sysext/export/event_exporter.h"
#include "sysext/process/process_test_support.h"
#include "sysext/service/event_manager.h"
#include "testing/macho_writer.h"
#include "testing/temp_root.h"

namespace es = tarvelon::platform::endpoint_security;
namespace fnd = tarvelon::platform::foundation;
using namespace tarvelon::sysext;

namespace {

constexpr int kProcesses = 1000;
constexpr int kTools = 50;
constexpr int kCreates = 100;
constexpr int kEventsPerRound = kProcesses * 3 + kCreates + 1;

const std::vector<es::es_event_type_t> kTypes = {es::ES_EVENT_TYPE_NOTIFY_EXEC, es::ES_EVENT_TYPE_NOTIFY_FORK,
                                                 es::ES_EVENT_TYPE_NOTIFY_EXIT, es::ES_EVENT_TYPE_NOTIFY_CREATE,
                                                 es::ES_EVENT_TYPE_NOTIFY_MOUNT};

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string tokenJSON(int pid, int version, int ruid = 501) {
    return "{\"pid\":" + std::to_string(pid) + ",\"pidVersion\":" + std::to_string(version) +
           ",\"asid\":100,\"ruid\":" + std::to_string(ruid) + ",\"euid\":" + std::to_string(ruid) +
           ",\"auid\":" + std::to_string(ruid) + ",\"rgid\":20,\"egid\":20}";
}

std::string processJSON(const std::string& token, const std::string& parent, const std::string& path, int group,
                        const std::string& signingID) {
    return "{\"audit_token\":" + token + ",\"ppid\":1,\"original_ppid\":1,\"group_id\":" + std::to_string(group) +
           ",\"session_id\":100,\"codesigning_flags\":1,\"is_platform_binary\":false,\"signing_id\":\"" + signingID +
           "\",\"team_id\":\"TEAM123456\",\"executable\":{\"path\":\"" + path +
           "\"},\"start_time\":{\"tv_sec\":1765900000,\"tv_usec\":500},\"responsible_audit_token\":" + parent +
           ",\"parent_audit_token\":" + parent + "}";
}

std::string messageJSON(int type, int second, const std::string& process, const std::string& event) {
    return "{\"event_type\":" + std::to_string(type) + ",\"time\":{\"tv_sec\":" + std::to_string(1765900000 + second) +
           ",\"tv_nsec\":0},\"process\":" + process + ",\"event\":" + event + "}";
}

// The executables the round runs: small Mach-O images, each of its own bytes.
std::vector<std::string> writeTools(const tarvelon::testing::TempRoot& root) {
    std::vector<std::string> paths;
    for (int i = 0; i < kTools; ++i) {
        const std::string image = tarvelon::testing::MachOWriter()
                                      .header(0x0100000C, 0, 2, 0x00200085)
                                      .dylib(0x0000000C, "/usr/lib/libSystem.B.dylib")
                                      .dylib(0x0000000C, "/usr/lib/libtool" + std::to_string(i) + ".dylib")
                                      .rpath("@executable_path/../lib")
                                      .buildVersion(0x000D0000)
                                      .bytes();
        paths.push_back(root.writeFile("/usr/local/bin/tool" + std::to_string(i), image + std::string(16384, 'x')));
    }
    return paths;
}

constexpr int kFirstPid = 10'000;

// The round's messages as replay lines: process `kFirstPid + i` is forked by the shell, execs tool
// `i % 50` with its own argument and exits; every tenth one creates a file first. The mount ends
// the round.
std::vector<es::es_message_t> replayedRound(const std::vector<std::string>& tools) {
    const int first = kFirstPid;
    const std::string launchd = tokenJSON(1, 1, 0);
    const std::string shell = tokenJSON(400, 2);
    const std::string shellProcess = processJSON(shell, launchd, "/bin/zsh", 400, "com.apple.zsh");
    std::vector<es::es_message_t> messages;
    messages.reserve(kEventsPerRound);
    auto add = [&messages](const std::string& line) { messages.push_back(es::decodeReplayLine(line)); };
    for (int i = 0; i < kProcesses; ++i) {
        const int pid = first + i;
        const std::string forked = tokenJSON(pid, 1);
        const std::string image = tokenJSON(pid, 2);
        const std::string& path = tools[static_cast<std::size_t>(i % kTools)];
        const std::string forkedProcess = processJSON(forked, shell, "/bin/zsh", 400, "com.apple.zsh");
        const std::string imageProcess = processJSON(image, shell, path, 400, "com.example.tool");
        add(messageJSON(11, i, shellProcess, "{\"child\":" + forkedProcess + "}"));
        add(messageJSON(9, i, forkedProcess,
                        "{\"target\":" + imageProcess + ",\"args\":[\"" + path + "\",\"--item\",\"" +
                            std::to_string(pid) + "\"],\"env\":[\"PATH=/usr/bin:/bin\",\"HOME=/Users/a\"]" +
                            ",\"cwd\":{\"path\":\"/Users/a\"}}"));
        if (i % (kProcesses / kCreates) == 0) {
            add(messageJSON(13, i, imageProcess,
                            "{\"destination_type\":0,\"destination\":{\"existing_file\":{\"path\":\"/Users/a/out/" +
                                std::to_string(pid) + ".txt\"}}}"));
        }
        add(messageJSON(15, i, imageProcess, "{\"stat\":0}"));
    }
    add(messageJSON(22, kProcesses, processJSON(tokenJSON(77, 1, 0), launchd, "/usr/libexec/diskimagesd", 77, "d"),
                    "{\"statfs\":{\"f_mntonname\":\"/Volumes/BenchDisk\",\"f_mntfromname\":\"/dev/disk9s1\","
                    "\"f_fstypename\":\"hfs\",\"f_owner\":0},\"disposition\":3}"));
    return messages;
}

// A later round: the same messages for the processes `offset` pids further on.
std::vector<es::es_message_t> shifted(const std::vector<es::es_message_t>& round, int offset) {
    auto shift = [offset](es::audit_token_t& token) {
        if (token.pid >= kFirstPid) token.pid += offset;
    };
    auto shiftProcess = [&shift](es::es_process_t& process) {
        shift(process.audit_token);
        shift(process.parent_audit_token);
        shift(process.responsible_audit_token);
    };
    std::vector<es::es_message_t> messages = round;
    for (auto& message : messages) {
        shiftProcess(message.process);
        if (auto* exec = std::get_if<es::es_event_exec_t>(&message.event)) shiftProcess(exec->target);
        if (auto* fork = std::get_if<es::es_event_fork_t>(&message.event)) shiftProcess(fork->child);
    }
    return messages;
}

// 15 rules of fixed texts (names, paths, signing identifiers, a parent's name) and 5 patterns.
std::vector<tarvelon::common::ProcessRule> twentyRules() {
    using namespace test_support;
    using tarvelon::common::ProcessAncestryCriteria;
    using tarvelon::common::ProcessCriteria;
    std::vector<tarvelon::common::ProcessRule> rules;
    auto onProcess = [](ProcessCriteria process) {
        return ProcessAncestryCriteria{std::nullopt, std::nullopt, std::move(process)};
    };
    for (int i = 0; i < 15; ++i) {
        ProcessCriteria process;
        const std::string tag = "rule " + std::to_string(i);
        switch (i % 3) {
            case 0:
                process.name = fixedValues({"tool" + std::to_string(i * 3), "wget"});
                break;
            case 1:
                process.signingID = fixedValues({"com.example.other" + std::to_string(i)});
                break;
            default: {
                ProcessCriteria parent;
                parent.name = fixedValues({"bash", "fish"});
                rules.push_back(processRule(tag, ProcessAncestryCriteria{std::nullopt, parent, std::nullopt}));
                continue;
            }
        }
        rules.push_back(processRule(tag, onProcess(std::move(process)), {.propagate = i % 4 == 0}));
    }
    const std::vector<std::pair<bool, std::string>> patterns = {{true, "/tool4[0-9]$"},
                                                                {false, "--item 9[0-9]{3}$"},
                                                                {true, "/Library/Caches/.*[Uu]pdater$"},
                                                                {false, "base64 (-d|--decode)"},
                                                                {false, "https?://[^ ]+\\.(sh|py)\\b"}};
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        ProcessCriteria process;
        if (patterns[i].first) {
            process.executable = regexValues({patterns[i].second});
        } else {
            process.commandLine = regexValues({patterns[i].second});
        }
        rules.push_back(processRule("pattern " + std::to_string(i), onProcess(std::move(process))));
    }
    return rules;
}

using tarvelon::bench::MessageCounter;
using tarvelon::bench::ReleasingProcessor;

struct NoUsers : UsernameFetching {
    std::optional<std::string> lookUpUsername(std::uint32_t uid) override {
        return uid == 501 ? std::optional<std::string>("someone") : std::nullopt;
    }
};

// The extension's pipeline under a temporary root, its collaborators as the extension makes them
// except where the round needs a fixed answer (no visible processes, a stub analysis of the
// mount, a name throttle whose window moves on with each round).
struct Pipeline {
    Pipeline() {
        tarvelon::platform::oslog::setStandardErrorEnabled(false);
        tools = writeTools(root);
        filter.loadRules(twentyRules(), {});
        EventManager::Collaborators collaborators;
        collaborators.processFilter = &filter;
        collaborators.userDirectory = std::make_shared<UserDirectory>(std::make_shared<NoUsers>(), 3600.0);
        collaborators.fileHasher = &hasher;
        collaborators.machOParser = &parser;
        collaborators.metrics = std::make_shared<EventMetrics>(std::make_shared<ResourceMonitor>(), fnd::systemClock());
        collaborators.eventCacheClock = [this] { return std::chrono::nanoseconds(throttleTime.load()); };
        collaborators.mountHandling.analyze = [](const std::string&, const tarvelon::common::InstallerAnalyzerConfig&) {
            AnalysisResults results;
            results.severity = "none";
            return results;
        };
        manager = std::make_shared<EventManager>(std::move(collaborators));
        tarvelon::common::EventPayloadFileCoordinator::Config storeConfig;
        storeConfig.maxPayloadsToStore = 1000;
        store = std::make_shared<tarvelon::common::EventPayloadFileCoordinator>(
            tarvelon::common::EventPayloadFileCoordinator::LogType::edr, fnd::URL::fileURL(root("/events"), true),
            storeConfig);
        EventExporter::Options options;
        options.bundleShortVersion = [] { return std::optional<std::string>("1.0.0"); };
        exporter = std::make_unique<EventExporter>(store, options);
    }

    // A new minute for the name throttle: every round is recorded as the first was.
    void nextRound() { throttleTime += std::int64_t{600} * 1'000'000'000; }

    tarvelon::testing::TempRoot root;
    test_support::ProcessInfoScope processInfo;
    std::vector<std::string> tools;
    std::atomic<std::int64_t> throttleTime{std::int64_t{1'765'900'000} * 1'000'000'000};
    ProcessFilter filter;
    FileHasher hasher;
    MachOParser parser;
    std::shared_ptr<EventManager> manager;
    std::shared_ptr<tarvelon::common::EventPayloadFileCoordinator> store;
    std::unique_ptr<EventExporter> exporter;
    tarvelon::common::EDRConfig config;
};

// Rounds of messages through the client into `processor`; `finish` runs after each round's
// messages were handed back (the export, for the pipeline). Timing and processor time cover the
// posting, the handling and `finish`.
template <class Processor, class Finish>
void runRounds(benchmark::State& state, es::SimulatedService& service, const std::shared_ptr<Processor>& processor,
               MessageCounter& counter, const std::vector<std::string>& tools, Finish finish) {
    EventMonitor<Processor> monitor(service, processor, kTypes);
    const auto replayed = replayedRound(tools);
    int offset = 0;
    std::uint64_t total = 0;
    // One round before measuring: the executables' digests and summaries are then cached, as they
    // are in a running extension.
    {
        auto messages = shifted(replayed, offset);
        offset += kProcesses;
        total += messages.size();
        counter.expect(total);
        for (auto& message : messages) service.post(std::move(message));
        counter.wait();
        finish();
    }
    double cpuSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto messages = shifted(replayed, offset);
        offset += kProcesses;
        total += messages.size();
        counter.expect(total);
        const double began = processSeconds();
        state.ResumeTiming();
        for (auto& message : messages) service.post(std::move(message));
        counter.wait();
        finish();
        state.PauseTiming();
        cpuSeconds += processSeconds() - began;
        state.ResumeTiming();
    }
    const double events = static_cast<double>(state.iterations()) * kEventsPerRound;
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["events_per_core_second"] = events / cpuSeconds;
    state.counters["cpu_us_per_event"] = cpuSeconds * 1e6 / events;
}

void BM_Pipeline(benchmark::State& state) {
    Pipeline pipeline;
    es::SimulatedService service;
    MessageCounter counter;
    pipeline.manager->setOnMessageProcessed([&counter](es::RetainedMessage& message) {
        message.release();
        counter.add();
    });
    std::size_t batchBytes = 0;
    runRounds(state, service, pipeline.manager, counter, pipeline.tools, [&] {
        // The mount's record arrives from its analysis; every round exports all of its events.
        pipeline.manager->waitForBackgroundWork();
        auto [events, stats] = pipeline.manager->takeEvents();
        if (events.size() < kProcesses) state.SkipWithError("events missing from the export");
        pipeline.exporter->exportEvents(events, pipeline.config, stats);
        pipeline.nextRound();
    });
    for (const auto& payload : pipeline.store->retrievePendingUploads()) batchBytes += payload.size;
    state.counters["stored_bytes"] = static_cast<double>(batchBytes);
    if (service.outstandingCount() != 0) state.SkipWithError("messages left outstanding");
}
// A fixed number of rounds (TARVELON_PIPELINE_ROUNDS) instead of a minimum time: for instruction
// counts under callgrind, where the difference between two round counts is the cost of rounds.
void roundsOrTime(benchmark::internal::Benchmark* benchmark) {
    const char* rounds = std::getenv("TARVELON_PIPELINE_ROUNDS");
    if (rounds != nullptr && std::atoi(rounds) > 0) {
        benchmark->Iterations(std::atoi(rounds));
    } else {
        benchmark->MinTime(2);
    }
}

BENCHMARK(BM_Pipeline)->UseRealTime()->Apply(roundsOrTime)->Unit(benchmark::kMillisecond);

void BM_ClientOnly(benchmark::State& state) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    tarvelon::testing::TempRoot root;
    const auto tools = writeTools(root);
    es::SimulatedService service;
    MessageCounter counter;
    runRounds(state, service, std::make_shared<ReleasingProcessor>(counter), counter, tools, [] {});
    if (service.outstandingCount() != 0) state.SkipWithError("messages left outstanding");
}
BENCHMARK(BM_ClientOnly)->UseRealTime()->Apply(roundsOrTime)->Unit(benchmark::kMillisecond);

// An exec of a tracked process with a realistic command line: 10 arguments, 30 variables.
es::es_message_t realisticExec(int pid, const std::string& path) {
    es::es_message_t message;
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXEC;
    message.process.audit_token.pid = pid;
    message.process.audit_token.pidVersion = 1;
    message.process.audit_token.ruid = 501;
    message.process.parent_audit_token.pid = 400;
    message.process.parent_audit_token.pidVersion = 2;
    message.process.executable.path = es::es_string_token_t::text("/bin/zsh");
    es::es_event_exec_t exec;
    exec.target = message.process;
    exec.target.audit_token.pidVersion = 2;
    exec.target.group_id = 400;
    exec.target.executable.path = es::es_string_token_t::text(path);
    exec.target.signing_id = es::es_string_token_t::text("com.example.tool");
    exec.target.team_id = es::es_string_token_t::text("TEAM123456");
    exec.args.push_back(es::es_string_token_t::text(path));
    for (int i = 1; i < 10; ++i) {
        exec.args.push_back(
            es::es_string_token_t::text("--option-" + std::to_string(i) + "=value" + std::to_string(pid)));
    }
    for (int i = 0; i < 30; ++i) {
        exec.env.push_back(
            es::es_string_token_t::text("VARIABLE_" + std::to_string(i) + "=/Users/someone/v" + std::to_string(i)));
    }
    exec.cwd.path = es::es_string_token_t::text("/Users/someone/Projects");
    message.event = std::move(exec);
    return message;
}

// Bytes of the texts a record holds.
std::size_t textBytes(const ProcessRecord& record) {
    std::lock_guard lock(record.mutex());
    std::size_t bytes = record.path.size() + (*record.envVariables).size();
    for (const auto argument : record.arguments) bytes += argument.size();
    for (const auto* text :
         {&record.workingDirectory, &record.signingID, &record.teamID, &record.subjectName, &record.groupLeaderPath}) {
        bytes += (**text).size();
    }
    return bytes;
}

void BM_TrackedProcessMemory(benchmark::State& state) {
    constexpr int kTracked = 5'000;
    double beyondStrings = 0;
    double perProcess = 0;
    for (auto _ : state) {
        state.PauseTiming();
        es::SimulatedService service;
        auto pipeline = std::make_unique<Pipeline>();
        pipeline->manager->start();
        std::vector<es::es_message_t> execs;
        for (int i = 0; i < kTracked; ++i) {
            execs.push_back(realisticExec(10'000 + i, pipeline->tools[static_cast<std::size_t>(i % kTools)]));
        }
        // One exec first, so that the caches of the tools and the user are filled before measuring.
        for (int i = 0; i < kTools; ++i) {
            const auto warm = realisticExec(5'000 + i, pipeline->tools[static_cast<std::size_t>(i)]);
            pipeline->manager->process(es::RetainedMessage::retain(service, &warm));
        }
        pipeline->manager->waitForBackgroundWork();
        const auto before = mallinfo2().uordblks;
        state.ResumeTiming();
        for (const auto& message : execs) pipeline->manager->process(es::RetainedMessage::retain(service, &message));
        state.PauseTiming();
        pipeline->manager->waitForBackgroundWork();
        const auto after = mallinfo2().uordblks;
        std::size_t texts = 0;
        std::size_t records = 0;
        auto [events, stats] = pipeline->manager->takeEvents();
        for (const auto& event : events) {
            const auto& process = event->contents.process();
            if (!process || process->auditToken.pid < 10'000) continue;
            texts += textBytes(*process);
            ++records;
        }
        if (records != kTracked) state.SkipWithError("not every exec was queued");
        perProcess = (static_cast<double>(after) - static_cast<double>(before)) / kTracked;
        beyondStrings = perProcess - static_cast<double>(texts) / kTracked;
        events.clear();
        pipeline.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_process"] = perProcess;
    state.counters["bytes_beyond_strings"] = beyondStrings;
}
BENCHMARK(BM_TrackedProcessMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// Prints the pipeline's processor time per event over the client's, from the same run.
class CPURatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const auto found = run.counters.find("cpu_us_per_event");
            if (found != run.counters.end()) perEvent_[run.run_name.function_name] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatio() const {
        const auto pipeline = perEvent_.find("BM_Pipeline");
        const auto client = perEvent_.find("BM_ClientOnly");
        if (pipeline == perEvent_.end() || client == perEvent_.end() || client->second == 0) return;
        std::printf("\nratio of processor time per event BM_Pipeline / BM_ClientOnly = %.2f\n",
                    pipeline->second / client->second);
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> perEvent_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CPURatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
