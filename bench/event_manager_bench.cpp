// Messages per second through the event manager (an exec, fork and exit mix under 20 label rules),
// from the endpoint-security service's delivery through the client's queue, beside a processor that
// only releases in the same run: the ratio is the manager's own cost per message. A second
// benchmark reports the heap bytes that one tracked process costs (record, envelope and the
// manager's bookkeeping).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "bench/releasing_processor.h"
#include "platform/endpoint_security/simulated_service.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_monitor.h"
#include "sysext/process/process_test_support.h"
#include "sysext/service/event_manager.h"

namespace es = tarvelon::platform::endpoint_security;
using namespace tarvelon::sysext;
using tarvelon::platform::security::AuditToken;

namespace {

constexpr int kBatch = 9'000;  // three messages per process: a multiple of 3
constexpr int kRules = 20;
const std::vector<es::es_event_type_t> kTypes = {es::ES_EVENT_TYPE_NOTIFY_EXEC, es::ES_EVENT_TYPE_NOTIFY_FORK,
                                                 es::ES_EVENT_TYPE_NOTIFY_EXIT};

AuditToken tokenOf(pid_t pid, std::int32_t version) {
    AuditToken token;
    token.pid = pid;
    token.pidVersion = version;
    token.ruid = 501;
    return token;
}

es::es_process_t processOf(const AuditToken& self, const AuditToken& parent, const std::string& path) {
    es::es_process_t process;
    process.audit_token = self;
    process.parent_audit_token = parent;
    process.executable.path = es::es_string_token_t::text(path);
    process.signing_id = es::es_string_token_t::text("com.example.tool");
    return process;
}

// Process `pid` forks a child, which execs tool number `pid % 50` and exits.
std::vector<es::es_message_t> lifeOf(pid_t pid) {
    const AuditToken shell = tokenOf(1, 1);
    const AuditToken forked = tokenOf(pid, 1);
    const AuditToken image = tokenOf(pid, 2);
    const std::string path = "/usr/local/bin/tool" + std::to_string(pid % 50);
    std::vector<es::es_message_t> messages(3);
    messages[0].event_type = es::ES_EVENT_TYPE_NOTIFY_FORK;
    messages[0].process = processOf(shell, tokenOf(0, 1), "/bin/zsh");
    messages[0].event = es::es_event_fork_t{processOf(forked, shell, "/bin/zsh")};
    messages[1].event_type = es::ES_EVENT_TYPE_NOTIFY_EXEC;
    messages[1].process = processOf(forked, shell, "/bin/zsh");
    es::es_event_exec_t exec;
    exec.target = processOf(image, shell, path);
    for (const std::string& arg : {path, std::string("--run"), std::to_string(pid % 7)}) {
        exec.args.push_back(es::es_string_token_t::text(arg));
    }
    exec.env.push_back(es::es_string_token_t::text("PATH=/usr/bin:/bin"));
    exec.cwd.path = es::es_string_token_t::text("/Users/a");
    messages[1].event = std::move(exec);
    messages[2].event_type = es::ES_EVENT_TYPE_NOTIFY_EXIT;
    messages[2].process = processOf(image, shell, path);
    messages[2].event = es::es_event_exit_t{0};
    return messages;
}

using tarvelon::bench::MessageCounter;
using tarvelon::bench::ReleasingProcessor;

struct Pipeline {
    Pipeline() {
        tarvelon::platform::oslog::setStandardErrorEnabled(false);
        std::vector<tarvelon::common::ProcessRule> rules;
        for (int i = 0; i < kRules; ++i) {
            rules.push_back(test_support::nameRule("Tool" + std::to_string(i), "tool" + std::to_string(i * 2)));
        }
        filter.loadRules(std::move(rules), {});
        EventManager::Collaborators collaborators;
        collaborators.processFilter = &filter;
        collaborators.userDirectory = std::make_shared<UserDirectory>(std::make_shared<NoUsers>(), 60.0);
        collaborators.fileHasher = &hasher;
        collaborators.machOParser = &parser;
        collaborators.metrics = std::make_shared<EventMetrics>(std::make_shared<ResourceMonitor>(),
                                                               tarvelon::platform::foundation::systemClock());
        manager = std::make_shared<EventManager>(std::move(collaborators));
    }

    struct NoUsers : UsernameFetching {
        std::optional<std::string> lookUpUsername(std::uint32_t) override { return std::nullopt; }
    };

    test_support::ProcessInfoScope processInfo;
    ProcessFilter filter;
    FileHasher hasher;
    MachOParser parser;
    std::shared_ptr<EventManager> manager;
};

std::vector<es::es_message_t> mix(pid_t firstPid) {
    std::vector<es::es_message_t> messages;
    messages.reserve(kBatch);
    for (pid_t pid = firstPid; pid < firstPid + kBatch / 3; ++pid) {
        for (auto& message : lifeOf(pid)) messages.push_back(std::move(message));
    }
    return messages;
}

template <class Make>
void runThroughClient(benchmark::State& state, Make makeProcessor) {
    es::SimulatedService service;
    MessageCounter counter;
    auto processor = makeProcessor(counter);
    {
        EventMonitor<typename decltype(processor)::element_type> monitor(service, processor, kTypes);
        pid_t nextPid = 1000;
        std::uint64_t total = 0;
        for (auto _ : state) {
            state.PauseTiming();
            auto messages = mix(nextPid);
            nextPid += kBatch / 3;
            total += kBatch;
            counter.expect(total);
            state.ResumeTiming();
            for (auto& message : messages) service.post(std::move(message));
            counter.wait();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (service.outstandingCount() != 0) state.SkipWithError("messages left outstanding");
}

void BM_ManagerMix(benchmark::State& state) {
    Pipeline pipeline;
    runThroughClient(state, [&](MessageCounter& counter) {
        pipeline.manager->setOnMessageProcessed([&counter](es::RetainedMessage& message) {
            message.release();
            counter.add();
        });
        return pipeline.manager;
    });
}
BENCHMARK(BM_ManagerMix)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NoOpProcessorMix(benchmark::State& state) {
    runThroughClient(state, [](MessageCounter& counter) { return std::make_shared<ReleasingProcessor>(counter); });
}
BENCHMARK(BM_NoOpProcessorMix)->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap bytes per tracked process: execs without exits, each a new active record with its queued
// envelope, divided by their number.
void BM_MemoryPerTrackedProcess(benchmark::State& state) {
    constexpr int kProcesses = 5'000;
    double bytesPerProcess = 0;
    for (auto _ : state) {
        state.PauseTiming();
        es::SimulatedService service;
        auto pipeline = std::make_unique<Pipeline>();
        pipeline->manager->start();
        std::vector<es::es_message_t> execs;
        for (pid_t pid = 1000; pid < 1000 + kProcesses; ++pid) execs.push_back(std::move(lifeOf(pid)[1]));
        pipeline->manager->waitForBackgroundWork();
        const auto before = mallinfo2().uordblks;
        state.ResumeTiming();
        for (const auto& message : execs) pipeline->manager->process(es::RetainedMessage::retain(service, &message));
        state.PauseTiming();
        pipeline->manager->waitForBackgroundWork();
        const auto after = mallinfo2().uordblks;
        bytesPerProcess = (static_cast<double>(after) - static_cast<double>(before)) / kProcesses;
        pipeline.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_process"] = bytesPerProcess;
}
BENCHMARK(BM_MemoryPerTrackedProcess)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv, {{"BM_ManagerMix/real_time", "BM_NoOpProcessorMix/real_time"}});
}
