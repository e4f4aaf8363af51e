// Label application per exec: one record (with parent and grandparent) tested against 20 process
// rules, 5 of them regular expressions, on one thread. Baseline in the same run: building the
// exec's process record itself, the other fixed cost of every exec, so the ratio tells what
// labelling adds to it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/labels/label_rule.h"
#include "sysext/process/process_filter.h"
#include "sysext/process/process_record.h"

namespace {

namespace es = tarvelon::platform::endpoint_security;
using tarvelon::common::ProcessAncestryCriteria;
using tarvelon::common::ProcessCriteria;
using tarvelon::common::ProcessRule;
using tarvelon::common::StringMatcher;
using tarvelon::common::TextCriterion;
using tarvelon::sysext::ProcessFilter;
using tarvelon::sysext::ProcessRecord;

es::es_event_exec_t execOf(pid_t pid, const std::string& path, std::vector<std::string> args) {
    es::es_event_exec_t exec;
    exec.target.audit_token.pid = pid;
    exec.target.audit_token.pidVersion = 1;
    exec.target.group_id = pid;
    exec.target.signing_id = es::es_string_token_t::text("com.apple.curl");
    exec.target.team_id = es::es_string_token_t::text("ABCDE12345");
    exec.target.executable.path = es::es_string_token_t::text(path);
    exec.target.is_platform_binary = true;
    for (auto& arg : args) exec.args.push_back(es::es_string_token_t::text(std::move(arg)));
    exec.env.push_back(es::es_string_token_t::text("PATH=/usr/bin:/bin"));
    exec.cwd.path = es::es_string_token_t::text("/Users/someone");
    return exec;
}

TextCriterion fixed(std::vector<std::string> texts, bool negate = false) {
    TextCriterion criterion{negate, {}};
    for (auto& text : texts) criterion.allowedValues.push_back(StringMatcher::fixed(std::move(text)));
    return criterion;
}

TextCriterion regex(const std::string& pattern) { return TextCriterion{false, {StringMatcher::regex(pattern)}}; }

ProcessRule rule(int index, ProcessAncestryCriteria criteria) {
    tarvelon::common::EDRLabel::Metadata metadata;
    metadata.tag = tarvelon::common::EDRLabel::Tag{"Tool", "rule " + std::to_string(index)};
    return ProcessRule(metadata, index % 4 == 0, std::move(criteria), {});
}

// 15 rules of fixed texts over the fields (a few of which match) and 5 of patterns.
std::vector<ProcessRule> twentyRules() {
    std::vector<ProcessRule> rules;
    auto onProcess = [](ProcessCriteria process) {
        return ProcessAncestryCriteria{std::nullopt, std::nullopt, process};
    };
    for (int i = 0; i < 15; ++i) {
        ProcessCriteria process;
        switch (i % 5) {
            case 0:
                process.name = fixed({"tool" + std::to_string(i), i == 0 ? "curl" : "wget"});
                break;
            case 1:
                process.executable = fixed({"/usr/local/bin/tool" + std::to_string(i)});
                break;
            case 2:
                process.signingID = fixed({"com.example.tool" + std::to_string(i)}, i == 2);
                break;
            case 3:
                process.teamID = fixed({"TEAM" + std::to_string(i)});
                process.isPlatformBinary = true;
                break;
            default: {
                ProcessCriteria parent;
                parent.name = fixed({"zsh", "bash"});
                rules.push_back(rule(i, ProcessAncestryCriteria{std::nullopt, parent, std::nullopt}));
                continue;
            }
        }
        rules.push_back(rule(i, onProcess(process)));
    }
    ProcessCriteria byPath;
    byPath.executable = regex("^/usr/bin/(curl|wget|nc)$");
    ProcessCriteria byArguments;
    byArguments.commandLine = regex("https?://[^ ]+\\.(sh|py)\\b");
    ProcessCriteria byCaches;
    byCaches.executable = regex("/Library/Caches/.*[Uu]pdater$");
    ProcessCriteria byEncoded;
    byEncoded.commandLine = regex("base64 (-d|--decode)");
    ProcessCriteria byShellParent;
    byShellParent.name = regex("^(z|ba|k)?sh$");
    rules.push_back(rule(15, onProcess(byPath)));
    rules.push_back(rule(16, onProcess(byArguments)));
    rules.push_back(rule(17, onProcess(byCaches)));
    rules.push_back(rule(18, onProcess(byEncoded)));
    rules.push_back(rule(19, ProcessAncestryCriteria{std::nullopt, byShellParent, std::nullopt}));
    return rules;
}

std::shared_ptr<ProcessRecord> recordOf(pid_t pid, const std::string& path, std::vector<std::string> args) {
    const auto exec = execOf(pid, path, std::move(args));
    return std::make_shared<ProcessRecord>(exec.target, exec);
}

void BM_ApplyLabels20Rules(benchmark::State& state) {
    ProcessFilter filter;
    filter.loadRules(twentyRules(), {});
    const auto launchd = recordOf(1, "/sbin/launchd", {"/sbin/launchd"});
    const auto shell = recordOf(500, "/bin/zsh", {"-zsh"});
    shell->setParent(launchd);
    const auto record = recordOf(501, "/usr/bin/curl", {"curl", "-fsSL", "https://example.invalid/install.sh"});
    record->setParent(shell);
    std::size_t matched = 0;
    for (auto _ : state) {
        record->matchingLabels.clear();
        filter.applyLabels(*record);
        matched = record->matchingLabels.size();
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = static_cast<double>(matched);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyLabels20Rules)->Threads(1);

// Baseline: the record an exec builds before it is labelled.
void BM_BaselineExecRecord(benchmark::State& state) {
    const auto exec = execOf(501, "/usr/bin/curl", {"curl", "-fsSL", "https://example.invalid/install.sh"});
    for (auto _ : state) {
        auto record = std::make_shared<ProcessRecord>(exec.target, exec);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineExecRecord)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
