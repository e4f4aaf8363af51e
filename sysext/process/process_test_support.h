#pragma once

// Shared by the tests of label application and the process store: process records without a
// visible process behind them, and rule builders.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/labels/label_rule.h"
#include "sysext/process/process_info.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext::test_support {

// No pid has a visible process: records built from a token keep an empty path.
class NoProcessInfo : public ProcessInfoSource {
public:
    std::optional<std::string> executablePath(pid_t) const override { return std::nullopt; }
    std::optional<pid_t> parentPid(pid_t) const override { return std::nullopt; }
};

// Installs NoProcessInfo while it lives.
class ProcessInfoScope {
public:
    ProcessInfoScope() { setProcessInfoSource(std::make_shared<NoProcessInfo>()); }
    ~ProcessInfoScope() { setProcessInfoSource(nullptr); }
    ProcessInfoScope(const ProcessInfoScope&) = delete;
    ProcessInfoScope& operator=(const ProcessInfoScope&) = delete;
};

inline platform::security::AuditToken token(pid_t pid, std::int32_t version = 1) {
    platform::security::AuditToken t;
    t.pid = pid;
    t.pidVersion = version;
    return t;
}

inline std::shared_ptr<ProcessRecord> recordAt(const std::string& path, pid_t pid = 100, std::int32_t version = 1) {
    auto record = std::make_shared<ProcessRecord>(token(pid, version));
    record->path = path;
    return record;
}

inline common::TextCriterion fixedValues(std::vector<std::string> texts, bool negate = false) {
    common::TextCriterion criterion{negate, {}};
    for (auto& text : texts) criterion.allowedValues.push_back(common::StringMatcher::fixed(std::move(text)));
    return criterion;
}

inline common::TextCriterion regexValues(std::vector<std::string> patterns, bool negate = false) {
    common::TextCriterion criterion{negate, {}};
    for (auto& pattern : patterns) criterion.allowedValues.push_back(common::StringMatcher::regex(std::move(pattern)));
    return criterion;
}

struct RuleFlags {
    bool filter = false;
    bool bypassFilter = false;
    bool propagate = false;
};

inline common::EDRLabel::Metadata metadataFor(const std::string& productName, RuleFlags flags) {
    common::EDRLabel::Metadata metadata;
    metadata.filter = flags.filter;
    metadata.bypassFilter = flags.bypassFilter;
    if (!productName.empty()) metadata.tag = common::EDRLabel::Tag{"Tool", productName};
    return metadata;
}

// A process rule tagged "Tool: <productName>" (untagged when the name is empty).
inline common::ProcessRule processRule(const std::string& productName, common::ProcessAncestryCriteria criteria,
                                       RuleFlags flags = {}) {
    return common::ProcessRule(metadataFor(productName, flags), flags.propagate, std::move(criteria), {});
}

// A process rule on the process alone, by the last component of its path.
inline common::ProcessRule nameRule(const std::string& productName, const std::string& processName,
                                    RuleFlags flags = {}) {
    common::ProcessCriteria process;
    process.name = fixedValues({processName});
    return processRule(productName, common::ProcessAncestryCriteria{std::nullopt, std::nullopt, process}, flags);
}

}  // namespace tarvelon::sysext::test_support
