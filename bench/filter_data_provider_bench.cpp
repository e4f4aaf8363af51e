// The content filter's new-flow verdicts while the host is contained, at 100 host rules with the
// deciding rule first, last or absent, on 1 and 4 threads, beside a bare loop of
// RuleMatcher::matches over the same matchers (what the rules alone cost); and one re-evaluation of
// 10 000 recorded flows against 100 rules. Goal: a verdict within 1 µs at 100 rules.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/ratios.h"
#include "common/config/network_filter_settings.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"
#include "sysext/filter/filter_data_provider.h"
#include "testing/temp_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace ne = tarvelon::platform::network_extension;
using tarvelon::common::HostIsolationCommand;
using tarvelon::common::Rule;
using tarvelon::common::RuleMatcher;
using tarvelon::common::Settings;
using tarvelon::sysext::FilterDataProvider;

constexpr int kRules = 100;
enum Position { first = 0, last = 1, none = 2 };

std::vector<Rule> rules() {
    std::vector<Rule> list;
    for (int i = 0; i < kRules; ++i) {
        Rule rule;
        rule.id = "rule-" + std::to_string(i);
        rule.action = Rule::Action::allow;
        rule.remoteEndpointHostname = "host" + std::to_string(i) + ".example.com";
        rule.remoteEndpointPort = 443;
        rule.socketProtocol = Rule::SocketProtocol::tcp;
        list.push_back(rule);
    }
    return list;
}

std::shared_ptr<ne::FilterSocketFlow> flowTo(std::string host) {
    auto flow = std::make_shared<ne::FilterSocketFlow>();
    flow->localEndpoint = ne::HostEndpoint{"192.168.1.20", "50123"};
    flow->remoteEndpoint = ne::HostEndpoint{std::move(host), "443"};
    flow->socketFamily = ne::kSocketFamilyInet;
    flow->socketType = ne::kSocketTypeStream;
    flow->socketProtocol = ne::kProtocolTCP;
    flow->direction = ne::TrafficDirection::outbound;
    return flow;
}

std::shared_ptr<ne::FilterSocketFlow> flowAt(Position position) {
    return flowTo(position == first  ? "host0.example.com"
                  : position == last ? "host" + std::to_string(kRules - 1) + ".example.com"
                                     : "elsewhere.example.com");
}

struct Fixture {
    Fixture() : settings(fnd::URL::fileURL(root("/daemonconfig.json"))) {
        tarvelon::platform::oslog::setStandardErrorEnabled(false);
        Settings::Store store;
        store.hostIsolationCommand = HostIsolationCommand::isolate(rules());
        fnd::writeFileAtomically(root("/daemonconfig.json"), fnd::encodeJSON(store));
        FilterDataProvider::Collaborators collaborators;
        collaborators.settings = [this]() -> Settings& { return settings; };
        provider = FilterDataProvider::make(std::make_shared<ne::RecordingFlowController>(), collaborators);
        provider->reloadHostIsolationRules();
        for (const auto& rule : rules()) matchers.emplace_back(rule);
    }
    tarvelon::testing::TempRoot root;
    Settings settings;
    std::shared_ptr<FilterDataProvider> provider;
    std::vector<RuleMatcher> matchers;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_NewFlowVerdict(benchmark::State& state) {
    auto& f = fixture();
    // One flow object per thread: an allowed flow is recorded once and then found again.
    const auto flow = flowAt(static_cast<Position>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f.provider->handleNewFlow(flow));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewFlowVerdict)->Arg(first)->Arg(last)->Arg(none)->Threads(1)->Threads(4)->UseRealTime();

void BM_BareMatcherLoop(benchmark::State& state) {
    auto& f = fixture();
    const auto flow = flowAt(static_cast<Position>(state.range(0)));
    for (auto _ : state) {
        Rule::Action action = Rule::Action::block;
        for (const auto& matcher : f.matchers) {
            if (matcher.matches(*flow)) {
                action = matcher.rule().action;
                break;
            }
        }
        benchmark::DoNotOptimize(action);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMatcherLoop)->Arg(first)->Arg(last)->Arg(none)->Threads(1)->Threads(4)->UseRealTime();

// Re-evaluates 10 000 recorded flows, each allowed by the last of the 100 rules (so every flow
// walks all rules and stays recorded for the next round).
void BM_Reevaluate10000(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::shared_ptr<ne::FilterSocketFlow>> flows;
    for (int i = 0; i < 10000; ++i) flows.push_back(flowAt(last));
    const auto provider = FilterDataProvider::make(std::make_shared<ne::RecordingFlowController>(),
                                                   {[&f]() -> Settings& { return f.settings; }});
    provider->reloadHostIsolationRules();
    for (const auto& flow : flows) provider->handleNewFlow(flow);
    for (auto _ : state) provider->reevaluateActiveFlows();
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Reevaluate10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 10 000 verdicts as a bare loop of matches over the matchers.
void BM_BareMatcherLoop10000(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::shared_ptr<ne::FilterSocketFlow>> flows;
    for (int i = 0; i < 10000; ++i) flows.push_back(flowAt(last));
    for (auto _ : state) {
        std::size_t blocked = 0;
        for (const auto& flow : flows) {
            Rule::Action action = Rule::Action::block;
            for (const auto& matcher : f.matchers) {
                if (matcher.matches(*flow)) {
                    action = matcher.rule().action;
                    break;
                }
            }
            blocked += action == Rule::Action::block ? 1 : 0;
        }
        benchmark::DoNotOptimize(blocked);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BareMatcherLoop10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    using R = tarvelon::bench::Ratio;
    return tarvelon::bench::runWithRatios(
        argc, argv,
        {R{"BM_NewFlowVerdict/0/real_time/threads:1", "BM_BareMatcherLoop/0/real_time/threads:1"},
         R{"BM_NewFlowVerdict/1/real_time/threads:1", "BM_BareMatcherLoop/1/real_time/threads:1"},
         R{"BM_NewFlowVerdict/2/real_time/threads:1", "BM_BareMatcherLoop/2/real_time/threads:1"},
         R{"BM_NewFlowVerdict/0/real_time/threads:4", "BM_BareMatcherLoop/0/real_time/threads:4"},
         R{"BM_NewFlowVerdict/1/real_time/threads:4", "BM_BareMatcherLoop/1/real_time/threads:4"},
         R{"BM_NewFlowVerdict/2/real_time/threads:4", "BM_BareMatcherLoop/2/real_time/threads:4"},
         R{"BM_Reevaluate10000/real_time", "BM_BareMatcherLoop10000/real_time"}});
}
