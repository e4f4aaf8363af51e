// What a report costs its caller before sending: capturing the call stack, demangling its frames
// and writing the document. Compared with the capture alone.
#include <benchmark/benchmark.h>

#include "common/reporting/bugsnag.h"
#include "common/reporting/call_stack.h"

namespace {

using namespace tarvelon::common;

BugsnagSettings settings() {
    BugsnagSettings s;
    s.notifyURL = "https://notify.example/";
    s.apiKey = "0123456789abcdef0123456789abcdef";
    return s;
}

AgentConfig enrolment() {
    AgentConfig c;
    c.agentVersion = "4.2.0";
    c.apiURLString = "https://portal.example/api";
    c.agentID = 1234;
    c.organizationKey = "org-7";
    return c;
}

void BM_CallStackSymbols(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(callStackSymbols());
}
BENCHMARK(BM_CallStackSymbols);

void BM_StacktraceWithDemangling(benchmark::State& state) {
    Bugsnag bugsnag(settings(), enrolment(), "host");
    for (auto _ : state) benchmark::DoNotOptimize(bugsnag.makeStacktrace(callStackSymbols(), true));
}
BENCHMARK(BM_StacktraceWithDemangling);

void BM_WholeReportBeforeSending(benchmark::State& state) {
    Bugsnag bugsnag(settings(), enrolment(), "host");
    for (auto _ : state) {
        ReportData report;
        report.errorClass = ErrorClass::network;
        report.message = "The request timed out.";
        report.stacktrace = bugsnag.makeStacktrace(callStackSymbols(), true);
        benchmark::DoNotOptimize(bugsnag.makeReportRequest(report));
    }
}
BENCHMARK(BM_WholeReportBeforeSending);

}  // namespace

BENCHMARK_MAIN();
