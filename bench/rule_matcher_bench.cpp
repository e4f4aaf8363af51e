// Flow verdicts while the host is contained: every new flow takes the first rule it matches, in the
// rules' order, among the rules for its own remote host name and those naming none. Measures flows per second against
// 10, 100 and 1000 rules, with the deciding rule first, last or absent, for rules on host names and ports and for rules
// that each carry a code-signing requirement (each one then looks up the flow's source process in /proc and the signing
// database, as the platform asks the kernel for the guest code per rule). Baselines in the same run: 100 integer
// comparisons, and one identity lookup plus 100 requirement evaluations; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "bench/ratios.h"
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

Rule::Action verdict(const tarvelon::common::IndexedRules& rules, const ne::FilterSocketFlow& flow) {
    const RuleMatcher* matcher = rules.firstMatch(flow);
    return matcher != nullptr ? matcher->rule().action : Rule::Action::block;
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
    const tarvelon::common::IndexedRules rules(std::move(matchers));
    const auto flow =
        flowTo(position == none ? "elsewhere.example.com"
                                : "host" + std::to_string(decidingIndex(position, count)) + ".example.com");
    for (auto _ : state) benchmark::DoNotOptimize(verdict(rules, flow));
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
    const tarvelon::common::IndexedRules rules(std::move(matchers));
    const auto flow = flowTo("portal.example.com");
    for (auto _ : state) benchmark::DoNotOptimize(verdict(rules, flow));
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

// Baseline of host/port rules: a loop over 100 integer comparisons that finds its value last.
void BM_BareIntegerComparisons100(benchmark::State& state) {
    std::vector<int> values(100);
    for (int i = 0; i < 100; ++i) values[i] = 1000 + i;
    int wanted = 1099;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wanted);
        int found = -1;
        for (int i = 0; i < 100; ++i) {
            if (values[i] == wanted) {
                found = i;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_BareIntegerComparisons100);

// Baseline of code-signing rules: one identity lookup of the flow's process, then 100 requirement
// evaluations of that identity (none satisfied).
void BM_IdentityLookupPlus100Evaluations(benchmark::State& state) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    tarvelon::testing::TempRoot root;
    sec::SigningInformation self;
    self.identifier = "com.example.none";
    self.anchor = sec::SigningInformation::Anchor::appleGeneric;
    sec::SigningDatabase::write({{tarvelon::platform::foundation::resolvingSymlinks("/proc/self/exe"), self}});
    const sec::SystemCodeIdentityProvider identities;
    std::vector<std::shared_ptr<const sec::CodeRequirement>> requirements;
    for (int i = 0; i < 100; ++i) {
        requirements.push_back(sec::CodeRequirement::create("identifier \"com.example.app" + std::to_string(i) +
                                                            "\" and anchor apple generic")
                                   .requirement);
    }
    const auto token = sec::AuditToken::forProcess(::getpid()).bytes();
    for (auto _ : state) {
        sec::CodeIdentity code;
        identities.codeForAuditToken(token, code);
        int satisfied = 0;
        for (const auto& requirement : requirements) {
            satisfied += sec::checkValidity(code, *requirement) == sec::errSecSuccess ? 1 : 0;
        }
        benchmark::DoNotOptimize(satisfied);
    }
}
BENCHMARK(BM_IdentityLookupPlus100Evaluations);

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(
        argc, argv,
        {{"BM_HostRules/rules:100/position:1", "BM_BareIntegerComparisons100"},
         {"BM_HostRules/rules:100/position:2", "BM_BareIntegerComparisons100"},
         {"BM_CodeSigningRules/rules:100/position:1", "BM_IdentityLookupPlus100Evaluations"},
         {"BM_CodeSigningRules/rules:100/position:2", "BM_IdentityLookupPlus100Evaluations"}});
}
