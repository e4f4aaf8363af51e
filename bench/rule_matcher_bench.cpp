// Flow verdicts while the host is contained: every new flow is matched against the rules in order
// until the first match. Measures flows per second against 10, 100 and 1000 rules, with the
// deciding rule first, last or absent, for rules on host names and ports and for rules that each
// carry a code-signing requirement (each one then looks up the flow's source process in /proc and
// the signing database, as the platform asks the kernel for the guest code per rule).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "common/config/rule_matcher.h"
#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "testing/temp_root.h"

namespace {

using tarvelon::common::Rule;
using tarvelon::common::RuleMatcher;
namespace ne = tarvelon::platform::network_extension;
namespace sec = tarvelon::platform::security;

enum Position { first = 0, last = 1, none = 2 };

Rule::Action verdict(const std::vector<RuleMatcher>& matchers, const ne::FilterSocketFlow& flow) {
    for (const auto& matcher : matchers) {
        if (matcher.matches(flow)) return matcher.rule().action;
    }
    return Rule::Action::block;
}

ne::FilterSocketFlow flowTo(std::string host) {
    ne::FilterSocketFlow flow;
    flow.localEndpoint = ne::HostEndpoint{"192.168.1.20", "50123"};
    flow.remoteEndpoint = ne::HostEndpoint{std::move(host), "443"};
    flow.socketFamily = ne::kSocketFamilyInet;
    flow.socketType = ne::kSocketTypeStream;
    flow.socketProtocol = ne::kProtocolTCP;
    flow.direction = ne::TrafficDirection::outbound;
    flow.sourceAppAuditToken = sec::AuditToken::forProcess(::getpid()).bytes();
    return flow;
}

std::size_t decidingIndex(Position position, std::size_t count) { return position == first ? 0 : count - 1; }

void BM_HostRules(benchmark::State& state) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto position = static_cast<Position>(state.range(1));
    std::vector<RuleMatcher> matchers;
    for (std::size_t i = 0; i < count; ++i) {
        Rule rule;
        rule.id = "rule-" + std::to_string(i);
        rule.action = Rule::Action::allow;
        rule.remoteEndpointHostname = "host" + std::to_string(i) + ".example.com";
        rule.remoteEndpointPort = 443;
        rule.socketProtocol = Rule::SocketProtocol::tcp;
        rule.direction = Rule::Direction::outbound;
        matchers.emplace_back(rule);
    }
    const auto flow =
        flowTo(position == none ? "elsewhere.example.com"
                                : "host" + std::to_string(decidingIndex(position, count)) + ".example.com");
    for (auto _ : state) benchmark::DoNotOptimize(verdict(matchers, flow));
    state.SetItemsProcessed(state.iterations());
}

void BM_CodeSigningRules(benchmark::State& state) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    tarvelon::testing::TempRoot root;
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto position = static_cast<Position>(state.range(1));
    sec::SigningInformation self;
    self.identifier =
        position == none ? "com.example.none" : "com.example.app" + std::to_string(decidingIndex(position, count));
    self.anchor = sec::SigningInformation::Anchor::appleGeneric;
    sec::SigningDatabase::write({{tarvelon::platform::foundation::resolvingSymlinks("/proc/self/exe"), self}});
    const sec::SystemCodeIdentityProvider identities;
    std::vector<RuleMatcher> matchers;
    for (std::size_t i = 0; i < count; ++i) {
        Rule rule;
        rule.id = "rule-" + std::to_string(i);
        rule.action = Rule::Action::allow;
        rule.remoteEndpointHostname = "portal.example.com";
        rule.remoteEndpointPort = 443;
        rule.codeSigning = "identifier \"com.example.app" + std::to_string(i) + "\" and anchor apple generic";
        matchers.emplace_back(rule, identities);
    }
    const auto flow = flowTo("portal.example.com");
    for (auto _ : state) benchmark::DoNotOptimize(verdict(matchers, flow));
    state.SetItemsProcessed(state.iterations());
}

void arguments(benchmark::internal::Benchmark* b) {
    for (const int count : {10, 100, 1000}) {
        for (const int position : {first, last, none}) b->Args({count, position});
    }
    b->ArgNames({"rules", "position"});
}

BENCHMARK(BM_HostRules)->Apply(arguments);
BENCHMARK(BM_CodeSigningRules)->Apply(arguments);

}  // namespace

BENCHMARK_MAIN();
