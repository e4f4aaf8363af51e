// Process objects written per second (each with five nested parents) with the bytes per object,
// and the heap held per record for 100 000 records with typical arguments and environment.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/json_stream.h"
#include "sysext/process/process_record.h"

namespace {

namespace es = tarvelon::platform::endpoint_security;
using tarvelon::sysext::ProcessRecord;

es::es_event_exec_t typicalExec(pid_t pid) {
    es::es_event_exec_t exec;
    exec.target.audit_token.pid = pid;
    exec.target.audit_token.pidVersion = 1;
    exec.target.parent_audit_token.pid = 1;
    exec.target.signing_id = es::es_string_token_t::text("com.apple.xcrun");
    exec.target.team_id = es::es_string_token_t::text("ABCDE12345");
    exec.target.executable.path = es::es_string_token_t::text("/usr/bin/xcrun");
    exec.target.codesigning_flags = 0x2000001;
    exec.target.start_time = {1700000000, 1000};
    for (const char* arg : {"/usr/bin/xcrun", "clang", "-c", "-O2", "-o", "/tmp/build/obj/main.o",
                            "/Users/someone/Projects/app/Sources/main.c"}) {
        exec.args.push_back(es::es_string_token_t::text(arg));
    }
    for (const char* env :
         {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/Users/someone", "SHELL=/bin/zsh", "USER=someone",
          "LANG=en_US.UTF-8", "TMPDIR=/var/folders/xy/T/", "TERM=xterm-256color", "PWD=/Users/someone/Projects/app"}) {
        exec.env.push_back(es::es_string_token_t::text(env));
    }
    exec.cwd.path = es::es_string_token_t::text("/Users/someone/Projects/app");
    return exec;
}

std::shared_ptr<ProcessRecord> recordWithParents(int parents) {
    std::shared_ptr<ProcessRecord> parent;
    for (int i = 0; i < parents; ++i) {
        const auto exec = typicalExec(1000 + i);
        auto record = std::make_shared<ProcessRecord>(exec.target, exec);
        record->setParent(parent);
        parent = record;
    }
    const auto exec = typicalExec(2000);
    auto record = std::make_shared<ProcessRecord>(exec.target, exec);
    record->setParent(parent);
    return record;
}

void BM_ProcessObjectWrite(benchmark::State& state) {
    const auto record = recordWithParents(5);
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        tarvelon::platform::foundation::JSONStreamWriter writer(out);
        record->writeJSON(writer);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_object"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProcessObjectWrite);

void BM_MemoryPerRecord(benchmark::State& state) {
    constexpr int kRecords = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        const auto exec = typicalExec(3000);
        std::vector<std::shared_ptr<ProcessRecord>> records;
        records.reserve(kRecords);
        const auto before = mallinfo2().uordblks;
        state.ResumeTiming();
        for (int i = 0; i < kRecords; ++i) records.push_back(std::make_shared<ProcessRecord>(exec.target, exec));
        state.PauseTiming();
        const auto after = mallinfo2().uordblks;
        state.counters["bytes_per_record"] = static_cast<double>(after - before) / kRecords;
        records.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
