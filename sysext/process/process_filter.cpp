#include "sysext/process/process_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "common/labels/canonical_text.h"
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
bool matchesOptional(const std::optional<TextCriterion>& criterion, const CompactText& value) {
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

// Where a rule decided by fixed texts looks.
enum class Position : std::uint8_t { process, parent, grandparent };
enum class Property : std::uint8_t {
    name,
    executable,
    signingID,
    subjectName,
    processGroupIDPath,
    teamID,
    commandLine,
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The rules decided by fixed texts of one property at one position: keyed by the texts' canonical
// (NFC) forms, each with the indexes of its rules in ascending order.
struct FixedTextTable {
    Position position = Position::process;
    Property property = Property::name;
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> rulesByText;
};

struct ProcessFilter::LoadedRules {
    std::shared_ptr<const LabelRuleStore> store;
    std::vector<FixedTextTable> tables;
    // The rules tested one by one, in rule order.
    std::vector<std::uint32_t> testedRules;
};

namespace {

// The one fixed-text criterion that alone decides a process criteria value, with its property;
// none when the value has another criterion, a pattern or a negation.
std::optional<std::pair<Property, const TextCriterion*>> soleFixedCriterion(const ProcessCriteria& criteria) {
    if (criteria.isPlatformBinary) return std::nullopt;
    const std::pair<Property, const std::optional<TextCriterion>*> fields[] = {
        {Property::name, &criteria.name},
        {Property::executable, &criteria.executable},
        {Property::signingID, &criteria.signingID},
        {Property::subjectName, &criteria.subjectName},
        {Property::processGroupIDPath, &criteria.processGroupIDPath},
        {Property::teamID, &criteria.teamID},
        {Property::commandLine, &criteria.commandLine},
    };
    std::optional<std::pair<Property, const TextCriterion*>> sole;
    for (const auto& [property, field] : fields) {
        if (!*field) continue;
        if (sole) return std::nullopt;
        const TextCriterion& criterion = **field;
        if (criterion.negate || criterion.allowedValues.empty()) return std::nullopt;
        for (const auto& value : criterion.allowedValues) {
            if (!value.isFixed()) return std::nullopt;
        }
        sole = std::pair{property, &criterion};
    }
    return sole;
}

// Where a rule decided by fixed texts looks, and the criterion; none for a rule tested on its own.
std::optional<std::tuple<Position, Property, const TextCriterion*>> fixedTextRule(const ProcessRule& rule) {
    const auto& ancestry = rule.criteria();
    const int present = (ancestry.process ? 1 : 0) + (ancestry.parent ? 1 : 0) + (ancestry.grandparent ? 1 : 0);
    if (present != 1) return std::nullopt;
    const Position position = ancestry.process  ? Position::process
                              : ancestry.parent ? Position::parent
                                                : Position::grandparent;
    const ProcessCriteria& criteria = ancestry.process  ? *ancestry.process
                                      : ancestry.parent ? *ancestry.parent
                                                        : *ancestry.grandparent;
    const auto sole = soleFixedCriterion(criteria);
    if (!sole) return std::nullopt;
    return std::tuple{position, sole->first, sole->second};
}

std::shared_ptr<const ProcessFilter::LoadedRules> prepare(std::shared_ptr<const LabelRuleStore> store) {
    auto loaded = std::make_shared<ProcessFilter::LoadedRules>();
    const auto& rules = store->processRules;
    for (std::uint32_t index = 0; index < rules.size(); ++index) {
        const auto fixed = fixedTextRule(rules[index]);
        if (!fixed) {
            loaded->testedRules.push_back(index);
            continue;
        }
        // Named, not a structured binding: the lambda below takes them by reference, which clang 14
        // refuses for a binding.
        const auto& position = std::get<0>(*fixed);
        const auto& property = std::get<1>(*fixed);
        const auto& criterion = std::get<2>(*fixed);
        auto table = std::find_if(loaded->tables.begin(), loaded->tables.end(), [&](const FixedTextTable& each) {
            return each.position == position && each.property == property;
        });
        if (table == loaded->tables.end()) {
            loaded->tables.push_back(FixedTextTable{position, property, {}});
            table = std::prev(loaded->tables.end());
        }
        for (const auto& value : criterion->allowedValues) {
            auto& indexes = table->rulesByText[common::canonicalForm(value.text())];
            if (indexes.empty() || indexes.back() != index) indexes.push_back(index);
        }
    }
    loaded->store = std::move(store);
    return loaded;
}

// The property of a record as the criteria read it; none when the record has none.
std::optional<std::string_view> propertyOf(const ProcessRecord& record, Property property) {
    const auto optional = [](const CompactText& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return *text;
    };
    switch (property) {
        case Property::name:
            return record.name();
        case Property::executable:
            return std::string_view(record.path);
        case Property::signingID:
            return optional(record.signingID);
        case Property::subjectName:
            return optional(record.subjectName);
        case Property::processGroupIDPath:
            return optional(record.groupLeaderPath);
        case Property::teamID:
            return optional(record.teamID);
        case Property::commandLine:
            return record.commandLine();
    }
    return std::nullopt;
}

// The rules of `table` whose texts the record's property equals, canonically.
const std::vector<std::uint32_t>* fixedTextMatches(const FixedTextTable& table, std::string_view value) {
    auto found = table.rulesByText.end();
    if (common::isASCII(value)) {
        found = table.rulesByText.find(value);
    } else {
        found = table.rulesByText.find(common::canonicalForm(value));
    }
    return found == table.rulesByText.end() ? nullptr : &found->second;
}

}  // namespace

ProcessFilter::ProcessFilter() : loaded_(prepare(std::make_shared<const LabelRuleStore>())) {}

std::shared_ptr<const LabelRuleStore> ProcessFilter::labelRules() const { return loaded_.load()->store; }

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
    loaded_.store(prepare(std::move(store)));
    common::StringMatcher::retainOnlyRegexes(patterns);
}

void ProcessFilter::applyLabels(ProcessRecord& record) const {
    logger().debug("applyLabels for %d|%d %{public}s", record.auditToken.pid, record.auditToken.pidVersion,
                   record.path);
    const auto started = std::chrono::steady_clock::now();
    const auto loaded = loaded_.load();
    const auto& rules = loaded->store->processRules;

    std::vector<std::uint32_t> matched;
    if (!loaded->tables.empty()) {
        std::shared_ptr<ProcessRecord> parent;
        std::shared_ptr<ProcessRecord> grandparent;
        bool ancestorsRead = false;
        for (const auto& table : loaded->tables) {
            const ProcessRecord* subject = &record;
            if (table.position != Position::process) {
                if (!ancestorsRead) {
                    parent = record.parent();
                    grandparent = parent ? parent->parent() : nullptr;
                    ancestorsRead = true;
                }
                subject = table.position == Position::parent ? parent.get() : grandparent.get();
            }
            if (subject == nullptr) continue;  // a criterion on an ancestor the record lacks fails
            const auto value = propertyOf(*subject, table.property);
            if (!value) continue;
            if (const auto* indexes = fixedTextMatches(table, *value)) {
                matched.insert(matched.end(), indexes->begin(), indexes->end());
            }
        }
    }
    {
        const common::RegexTimeBudget budget;
        for (const std::uint32_t index : loaded->testedRules) {
            if (matches(rules[index].criteria(), record)) matched.push_back(index);
        }
    }
    // Rule order, as testing every rule in turn gave it: it decides the order of the labels.
    std::sort(matched.begin(), matched.end());
    if (!matched.empty()) {
        std::lock_guard lock(record.mutex());
        for (const std::uint32_t index : matched) record.matchingLabels.insert(rules[index]);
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
    const auto rules = loaded_.load()->store;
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
