#include "common/labels/label_rule_store.h"

namespace tarvelon::common {

namespace {

bool isValid(const auto& rule) {
    try {
        rule.validate();
        return true;
    } catch (const EDRValidationError&) {
        return false;
    } catch (const RegexCompileError&) {
        return false;
    }
}

// Moves the invalid rules of `rules` to the end of `removed`, keeping both orders.
template <class R>
void removeInvalid(std::vector<R>& rules, std::vector<EDRLabel::Rule>& removed) {
    std::vector<R> kept;
    kept.reserve(rules.size());
    for (auto& rule : rules) {
        if (isValid(rule)) {
            kept.push_back(std::move(rule));
        } else {
            removed.emplace_back(std::move(rule));
        }
    }
    rules = std::move(kept);
}

void addPatterns(const std::optional<TextCriterion>& criterion, std::unordered_set<std::string>& patterns) {
    if (!criterion) return;
    for (const auto& value : criterion->allowedValues) {
        if (value.isRegex()) patterns.insert(value.text());
    }
}

void addPatterns(const std::optional<ProcessCriteria>& process, std::unordered_set<std::string>& patterns) {
    if (!process) return;
    for (const auto* criterion : {&process->name, &process->executable, &process->signingID, &process->subjectName,
                                  &process->processGroupIDPath, &process->teamID, &process->commandLine}) {
        addPatterns(*criterion, patterns);
    }
}

void addPatterns(const std::optional<ProcessAncestryCriteria>& ancestry, std::unordered_set<std::string>& patterns) {
    if (!ancestry) return;
    addPatterns(ancestry->grandparent, patterns);
    addPatterns(ancestry->parent, patterns);
    addPatterns(ancestry->process, patterns);
}

}  // namespace

std::unordered_set<std::string> LabelRuleStore::regexPatterns() const {
    std::unordered_set<std::string> patterns;
    for (const auto& rule : processRules) addPatterns(std::optional(rule.criteria()), patterns);
    for (const auto& rule : createFileRules) {
        const auto& criteria = rule.criteria();
        if (criteria.file) {
            addPatterns(criteria.file->path, patterns);
            addPatterns(criteria.file->name, patterns);
            addPatterns(criteria.file->extension, patterns);
        }
        addPatterns(criteria.processAncestry, patterns);
    }
    return patterns;
}

std::string LabelRuleStore::description() const {
    return "LabelRuleStore: " + std::to_string(processRules.size()) + " process rules, " +
           std::to_string(createFileRules.size()) + " create-file rules";
}

std::vector<EDRLabel::Rule> LabelRuleStore::removeInvalidRules() {
    std::vector<EDRLabel::Rule> removed;
    removeInvalid(processRules, removed);
    removeInvalid(createFileRules, removed);
    return removed;
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

common::LabelRuleStore Codable<common::LabelRuleStore>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    common::LabelRuleStore store;
    store.processRules =
        keyed.decodeIfPresent<std::vector<common::ProcessRule>>("process").value_or(std::vector<common::ProcessRule>{});
    store.createFileRules = keyed.decodeIfPresent<std::vector<common::CreateFileRule>>("file_create")
                                .value_or(std::vector<common::CreateFileRule>{});
    return store;
}

Value Codable<common::LabelRuleStore>::encode(const common::LabelRuleStore& store) {
    KeyedEncoder encoder;
    encoder.encode("process", store.processRules);
    encoder.encode("file_create", store.createFileRules);
    return std::move(encoder).finish();
}

}  // namespace tarvelon::platform::foundation
