#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "common/labels/label_rule.h"
#include "platform/foundation/coding.h"

namespace tarvelon::common {

// The container in which a set of label rules travels (inside the monitoring configuration) and
// is held (by the extension's process filter). Order within each list is the order in which rules
// are tested and removed rules reported. A plain value without equality of its own.
struct LabelRuleStore {
    std::vector<ProcessRule> processRules;
    std::vector<CreateFileRule> createFileRules;

    // "LabelRuleStore: <n> process rules, <m> create-file rules".
    std::string description() const;

    // Removes every rule that fails validation, keeping the order of the others, and returns the
    // removed rules: process rules first, then create-file rules, each in store order. Cannot
    // fail; the validation errors are dropped. Patterns that compile enter the process-wide cache.
    std::vector<EDRLabel::Rule> removeInvalidRules();

    // The pattern of every regular expression in the rules' criteria (test cases are never
    // evaluated and do not count). Whoever replaces the loaded rules passes the patterns of all
    // rules still loaded to `StringMatcher::retainOnlyRegexes`.
    std::unordered_set<std::string> regexPatterns() const;
};

}  // namespace tarvelon::common

// {"process": [...], "file_create": [...]}: an absent (or null) list reads as empty; both lists
// are always written.
template <>
struct tarvelon::platform::foundation::Codable<tarvelon::common::LabelRuleStore> {
    static tarvelon::common::LabelRuleStore decode(const Decoder& decoder);
    static Value encode(const tarvelon::common::LabelRuleStore& store);
};
