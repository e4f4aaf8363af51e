#include "sysext/process/process_filter.h"

#include <chrono>
#include <mutex>

#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext {

namespace oslog = platform::oslog;
using common::CreateFileRule;
using common::LabelRuleStore;
using common::ProcessAncestryCriteria;
using common::ProcessCriteria;
using common::ProcessRule;
using common::TextCriterion;

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance("process-filter");
    return instance;
}

// A criterion on a property the record may lack: without the property it fails, negated or not.
bool matchesOptional(const std::optional<TextCriterion>& criterion, const std::optional<std::string>& value) {
    if (!criterion) return true;
    if (!value) return false;
    return criterion->matches(*value);
}

bool matchesPresent(const std::optional<TextCriterion>& criterion, std::string_view value) {
    return !criterion || criterion->matches(value);
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

}  // namespace

bool matches(const ProcessCriteria& criteria, const ProcessRecord& process) {
    if (criteria.name && !criteria.name->matches(process.name())) return false;
    if (!matchesPresent(criteria.executable, process.path)) return false;
    if (!matchesOptional(criteria.signingID, process.signingID)) return false;
    if (!matchesOptional(criteria.subjectName, process.subjectName)) return false;
    if (!matchesOptional(criteria.processGroupIDPath, process.groupLeaderPath)) return false;
    if (!matchesOptional(criteria.teamID, process.teamID)) return false;
    if (criteria.commandLine && !criteria.commandLine->matches(process.commandLine())) return false;
    if (criteria.isPlatformBinary && *criteria.isPlatformBinary != process.isPlatformBinary) return false;
    return true;
}

bool matches(const ProcessAncestryCriteria& criteria, const ProcessRecord& process) {
    if (criteria.process && !matches(*criteria.process, process)) return false;
    if (!criteria.parent && !criteria.grandparent) return true;
    const auto parent = process.parent();
    if (criteria.parent && (!parent || !matches(*criteria.parent, *parent))) return false;
    if (criteria.grandparent) {
        const auto grandparent = parent ? parent->parent() : nullptr;
        if (!grandparent || !matches(*criteria.grandparent, *grandparent)) return false;
    }
    return true;
}

std::string tagList(const ProcessRecord& record) {
    std::vector<std::string> texts;
    for (const auto& tag : record.tags()) texts.push_back(tag.description());
    return joined(texts);
}

bool isExcluded(const ProcessRecord& record) {
    return record.isThrottled || record.isForkedChild ||
           ProcessFilter::filterResolution(record.matchingLabels).isFilter();
}

ProcessFilter& ProcessFilter::shared() {
    // Never destroyed: event threads may still read it while the process ends.
    static ProcessFilter* const instance = new ProcessFilter();
    return *instance;
}

ProcessFilter::ProcessFilter() : labelRules_(std::make_shared<const LabelRuleStore>()) {}

void ProcessFilter::loadRules(std::vector<ProcessRule> processRules, std::vector<CreateFileRule> createFileRules) {
    logger().log("loadRules: validating %ld process rules and %ld create-file rules",
                 static_cast<long>(processRules.size()), static_cast<long>(createFileRules.size()));
    auto store = std::make_shared<LabelRuleStore>();
    store->processRules = std::move(processRules);
    store->createFileRules = std::move(createFileRules);
    const auto removed = store->removeInvalidRules();
    if (!removed.empty()) {
        std::vector<std::string> descriptions;
        for (const auto& rule : removed) descriptions.push_back(tagDescription(rule));
        logger().error("loadRules: Ignoring %ld invalid rules: %{public}s", static_cast<long>(removed.size()),
                       joined(descriptions));
    }
    logger().log("loadRules: After validation, loading %ld process rules and %ld create-file rules",
                 static_cast<long>(store->processRules.size()), static_cast<long>(store->createFileRules.size()));
    const auto patterns = store->regexPatterns();
    labelRules_.store(std::move(store));
    common::StringMatcher::retainOnlyRegexes(patterns);
}

void ProcessFilter::applyLabels(ProcessRecord& record) const {
    logger().debug("applyLabels for %d|%d %{public}s", record.auditToken.pid, record.auditToken.pidVersion,
                   record.path);
    const auto started = std::chrono::steady_clock::now();
    const auto rules = labelRules_.load();

    std::vector<const ProcessRule*> matched;
    {
        const common::RegexTimeBudget budget;
        for (const auto& rule : rules->processRules) {
            if (matches(rule.criteria(), record)) matched.push_back(&rule);
        }
    }
    if (!matched.empty()) {
        std::lock_guard lock(record.mutex());
        for (const auto* rule : matched) record.matchingLabels.insert(*rule);
    }

    if (!oslog::isEnabled(oslog::Level::debug)) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    logger().debug(
        "Found %ld matching rules for %{public}s in %ldms: isExcluded = %{bool}d, tags = [%{public}s], "
        "matchingLabels count now %ld",
        static_cast<long>(matched.size()), record.path, static_cast<long>(elapsed), isExcluded(record), tagList(record),
        static_cast<long>(record.matchingLabels.size()));
}

std::vector<CreateFileRule> ProcessFilter::matchingCreateFileRules(std::string_view path,
                                                                   const ProcessRecord& process) const {
    const auto rules = labelRules_.load();
    const common::RegexTimeBudget budget;
    std::optional<std::string> name;
    std::optional<std::string> extension;
    std::vector<CreateFileRule> selected;
    for (const auto& rule : rules->createFileRules) {
        const auto& criteria = rule.criteria();
        if (criteria.file) {
            const auto& file = *criteria.file;
            if (file.path && !file.path->matches(path)) continue;
            if (file.name) {
                if (!name) name = platform::foundation::lastPathComponent(path);
                if (!file.name->matches(*name)) continue;
            }
            if (file.extension) {
                if (!extension) extension = platform::foundation::pathExtension(path);
                if (!file.extension->matches(*extension)) continue;
            }
        }
        if (criteria.processAncestry && !matches(*criteria.processAncestry, process)) continue;
        selected.push_back(rule);
    }
    return selected;
}

template <class Rules>
static auto resolutionOf(const Rules& rules) {
    using Rule = typename Rules::value_type;
    std::vector<Rule> filtering;
    for (const auto& rule : rules) {
        if (rule.metadata().bypassFilter) return RuleFilterResolution<Rule>::bypassFilter(rule);
        if (rule.metadata().filter) filtering.push_back(rule);
    }
    if (!filtering.empty()) return RuleFilterResolution<Rule>::filter(std::move(filtering));
    return RuleFilterResolution<Rule>::noOpinion();
}

RuleFilterResolution<ProcessRule> ProcessFilter::filterResolution(const std::unordered_set<ProcessRule>& rules) {
    return resolutionOf(rules);
}

RuleFilterResolution<CreateFileRule> ProcessFilter::filterResolution(const std::vector<CreateFileRule>& rules) {
    return resolutionOf(rules);
}

}  // namespace tarvelon::sysext
