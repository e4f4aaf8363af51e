// Messages per second from the endpoint-security service's delivery to the processor (a processor
// that only releases), beside a bare hand-off of pointers between two threads through a mutex and
// a condition variable in the same run: the ratio is the cost of the client's retain, queue and
// release on top of the simplest queue.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/releasing_processor.h"
#include "platform/endpoint_security/simulated_service.h"
#include "sysext/client/event_monitor.h"

namespace es = tarvelon::platform::endpoint_security;
using tarvelon::bench::MessageCounter;
using tarvelon::bench::ReleasingProcessor;
using tarvelon::sysext::EventMonitor;

namespace {

constexpr int kBatch = 10'000;

es::es_message_t sampleMessage(bool exec) {
    es::es_message_t message;
    message.process.executable.path = es::es_string_token_t::text("/usr/bin/login");
    message.process.signing_id = es::es_string_token_t::text("com.apple.login");
    if (!exec) {
        message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXIT;
        message.event = es::es_event_exit_t{};
        return message;
    }
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXEC;
    es::es_event_exec_t event;
    event.target = message.process;
    event.target.executable.path = es::es_string_token_t::text("/bin/zsh");
    for (const char* arg : {"-zsh", "-l", "-c", "echo hello from a benchmark"}) {
        event.args.push_back(es::es_string_token_t::text(arg));
    }
    for (const char* env : {"HOME=/Users/a", "PATH=/usr/bin:/bin", "SHELL=/bin/zsh", "LANG=en_US.UTF-8"}) {
        event.env.push_back(es::es_string_token_t::text(env));
    }
    event.cwd.path = es::es_string_token_t::text("/Users/a");
    message.event = std::move(event);
    return message;
}

void BM_DeliveryToProcessor(benchmark::State& state) {
    es::SimulatedService service;
    MessageCounter counter;
    auto processor = std::make_shared<ReleasingProcessor>(counter);
    EventMonitor<ReleasingProcessor> monitor(service, processor,
                                             {es::ES_EVENT_TYPE_NOTIFY_EXIT, es::ES_EVENT_TYPE_NOTIFY_EXEC});
    const es::es_message_t message = sampleMessage(state.range(0) == 1);
    std::uint64_t total = 0;
    for (auto _ : state) {
        total += kBatch;
        counter.expect(total);
        for (int i = 0; i < kBatch; ++i) service.post(message);
        counter.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (service.outstandingCount() != 0) state.SkipWithError("messages left outstanding");
}
BENCHMARK(BM_DeliveryToProcessor)->ArgName("exec")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The simplest queue between two threads: pointers through a mutex-guarded deque.
void BM_BareQueueHandoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<const es::es_message_t*> queue;
    bool stop = false;
    std::atomic<std::uint64_t> consumed{0};
    std::uint64_t target = 0;
    std::mutex doneMutex;
    std::condition_variable done;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return !queue.empty() || stop; });
            if (queue.empty()) return;
            const es::es_message_t* message = queue.front();
            queue.pop_front();
            lock.unlock();
            benchmark::DoNotOptimize(message);
            if (++consumed % kBatch == 0) {
                std::lock_guard doneLock(doneMutex);
                done.notify_all();
            }
            lock.lock();
        }
    });
    const es::es_message_t message = sampleMessage(false);
    for (auto _ : state) {
        target += kBatch;
        for (int i = 0; i < kBatch; ++i) {
            {
                std::lock_guard lock(mutex);
                queue.push_back(&message);
            }
            ready.notify_one();
        }
        std::unique_lock doneLock(doneMutex);
        done.wait(doneLock, [&] { return consumed.load() >= target; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    ready.notify_one();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareQueueHandoff)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
