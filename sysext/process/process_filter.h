#pragma once

// The label rules in force in the extension, and how they are applied: every new process record is
// labelled with the process rules that match it and its two nearest ancestors, children inherit
// the propagating labels of their parent, created files select create-file rules, and a set of
// matched rules resolves to filter, bypass filter or no opinion.
//
// The rules are replaced as a whole (by the XPC endpoint, on its own thread) while events flow:
// the filter holds one immutable store behind an atomic shared pointer, and each reading operation
// works on the store it took at its start, so it sees the old rules or the new ones, never a mix.
//
// Most process rules name one fixed text (or a list of them) of one property of the process or an
// ancestor. Such rules are put in hash tables by that property when the rules load, so that a
// record finds them with one lookup per property instead of a comparison per rule; the other rules
// (regular expressions, several criteria, negations) are tested one by one in rule order, and the
// matched rules join the record's labels in rule order, as they did when every rule was tested.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/labels/label_rule.h"
#include "common/labels/label_rule_store.h"

namespace tarvelon::sysext {

class ProcessRecord;

// What a set of matched rules says about recording an event: the first bypassing rule met keeps
// it; otherwise the filtering rules drop it; otherwise the rules have no opinion.
template <class Rule>
class RuleFilterResolution {
public:
    enum class Case { filter, bypassFilter, noOpinion };

    static RuleFilterResolution filter(std::vector<Rule> rules) {
        return RuleFilterResolution(Case::filter, std::move(rules));
    }
    static RuleFilterResolution bypassFilter(Rule rule) {
        return RuleFilterResolution(Case::bypassFilter, std::vector<Rule>{std::move(rule)});
    }
    static RuleFilterResolution noOpinion() { return RuleFilterResolution(Case::noOpinion, {}); }

    Case kind() const { return kind_; }
    bool isFilter() const { return kind_ == Case::filter; }
    // The filtering rules of `filter`, or the one bypassing rule of `bypassFilter`; empty for
    // `noOpinion`.
    const std::vector<Rule>& rules() const { return rules_; }

    friend bool operator==(const RuleFilterResolution&, const RuleFilterResolution&) = default;

private:
    RuleFilterResolution(Case kind, std::vector<Rule> rules) : kind_(kind), rules_(std::move(rules)) {}

    Case kind_;
    std::vector<Rule> rules_;
};

// The rule's label for logs: "<untagged>", or product type ":" product name.
template <class Rule>
std::string tagDescription(const Rule& rule) {
    const auto& tag = rule.metadata().tag;
    if (!tag) return "<untagged>";
    return tag->productType + ":" + tag->productName;
}

// Every present field must match the record, in field order. The signing identifier, subject
// name, group-leader path and team identifier fail their criterion when the record has none,
// negated or not. A criteria value without fields matches every record. The caller keeps the
// record's fields still (the event manager's executor is its only writer).
bool matches(const common::ProcessCriteria& criteria, const ProcessRecord& process);
// `process` against the record, `parent` against its parent and `grandparent` against its
// parent's parent; a criterion on an ancestor that the record lacks fails.
bool matches(const common::ProcessAncestryCriteria& criteria, const ProcessRecord& process);

// The record's tags (distinct tags of its matching rules), each "type: name", joined by ", ".
std::string tagList(const ProcessRecord& record);
// Throttled, a forked child, or labels that resolve to `filter`.
bool isExcluded(const ProcessRecord& record);

class ProcessFilter {
public:
    // The one filter of the process, with no rules until the first `loadRules`.
    static ProcessFilter& shared();

    ProcessFilter();
    ProcessFilter(const ProcessFilter&) = delete;
    ProcessFilter& operator=(const ProcessFilter&) = delete;

    // Validates the rules, drops (and logs) the invalid ones and puts the rest in force as a whole.
    // Records already labelled keep their labels. Patterns that no loaded rule uses any more leave
    // the process-wide cache of compiled expressions.
    void loadRules(std::vector<common::ProcessRule> processRules, std::vector<common::CreateFileRule> createFileRules);

    // Adds every process rule that matches the record to its `matchingLabels`.
    void applyLabels(ProcessRecord& record) const;

    // The create-file rules selected by a file created at `path` by `process`, in rule order.
    std::vector<common::CreateFileRule> matchingCreateFileRules(std::string_view path,
                                                                const ProcessRecord& process) const;

    // The rules in force now.
    std::shared_ptr<const common::LabelRuleStore> labelRules() const;

    // A record's labels, walked in the set's own order.
    static RuleFilterResolution<common::ProcessRule> filterResolution(
        const std::unordered_set<common::ProcessRule>& rules);
    // Matched create-file rules, walked in list order.
    static RuleFilterResolution<common::CreateFileRule> filterResolution(
        const std::vector<common::CreateFileRule>& rules);

    // The rules with their tables, as one immutable value.
    struct LoadedRules;

private:
    std::atomic<std::shared_ptr<const LoadedRules>> loaded_;
};

}  // namespace tarvelon::sysext
