#pragma once

// The label-rule model: process rules that attach a product label to matching processes, and
// create-file rules that select file-creation events. Rules reach the three executables inside
// the monitoring configuration (keyed form) and from rule files; the extension validates them
// before use and matches every new process and created file against them.

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/labels/canonical_text.h"
#include "common/labels/string_matcher.h"
#include "platform/foundation/coding.h"

namespace tarvelon::common {

// Why a rule part is not valid. A pattern that does not compile fails with RegexCompileError
// instead.
class EDRValidationError : public std::runtime_error {
public:
    enum class Kind { invalidValue, noValidatableFields, noValuesSpecified };

    static EDRValidationError invalidValue(std::string message);
    // A criteria record with none of its fields present.
    static EDRValidationError noValidatableFields();
    // A criterion whose list of allowed values is empty.
    static EDRValidationError noValuesSpecified();

    Kind kind() const { return kind_; }
    // The message of `invalidValue`; empty for the other cases.
    const std::string& message() const { return message_; }

    friend bool operator==(const EDRValidationError& a, const EDRValidationError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    EDRValidationError(Kind kind, std::string message, const char* what)
        : std::runtime_error(what), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// A flag is always valid; it still counts as a present field.
inline void validateValue(bool) {}
template <class T>
void validateValue(const T& value) {
    if constexpr (requires { value.validate(); }) value.validate();
}

// The shared field check of a criteria record: validates the present fields in order and passes
// the first failure on unchanged; fails with noValidatableFields when no field is present.
template <class... T>
void validateFields(const std::optional<T>&... fields) {
    bool anyPresent = false;
    auto check = [&](const auto& field) {
        if (!field) return;
        anyPresent = true;
        validateValue(*field);
    };
    (check(fields), ...);
    if (!anyPresent) throw EDRValidationError::noValidatableFields();
}

namespace detail {

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
inline std::size_t hashOf(bool value) { return value ? 1231 : 1237; }
inline std::size_t hashOf(const std::string& text) { return canonicalHash(text); }
template <class T>
std::size_t hashOf(const T& value) {
    return value.hash();
}
template <class T>
std::size_t hashOf(const std::optional<T>& value) {
    return value ? hashOf(*value) * 3 + 1 : 0;
}
template <class T>
std::size_t hashOf(const std::vector<T>& values) {
    std::size_t seed = values.size();
    for (const auto& value : values) hashCombine(seed, hashOf(value));
    return seed;
}
template <class... T>
std::size_t hashFields(const T&... fields) {
    std::size_t seed = 0;
    (hashCombine(seed, hashOf(fields)), ...);
    return seed;
}

}  // namespace detail

namespace EDRLabel {

// The label that a matching rule attaches.
struct Tag {
    std::string productType;
    std::string productName;

    // productType + ": " + productName.
    std::string description() const { return productType + ": " + productName; }

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("productType", &Tag::productType), field("productName", &Tag::productName)};
    }
    friend bool operator==(const Tag& a, const Tag& b) {
        return canonicallyEquivalent(a.productType, b.productType) &&
               canonicallyEquivalent(a.productName, b.productName);
    }
    std::size_t hash() const { return detail::hashFields(productType, productName); }
};

// What a rule does when it matches.
struct Metadata {
    std::optional<std::string> description;
    bool filter = false;
    bool bypassFilter = false;
    std::optional<Tag> tag;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("description", &Metadata::description), field("filter", &Metadata::filter),
                          field("bypassFilter", &Metadata::bypassFilter), field("tag", &Metadata::tag)};
    }
    friend bool operator==(const Metadata& a, const Metadata& b) {
        const bool descriptionsEqual = a.description.has_value() == b.description.has_value() &&
                                       (!a.description || canonicallyEquivalent(*a.description, *b.description));
        return descriptionsEqual && a.filter == b.filter && a.bypassFilter == b.bypassFilter && a.tag == b.tag;
    }
    std::size_t hash() const { return detail::hashFields(description, filter, bypassFilter, tag); }
};

// One criterion on one text property: satisfied when any allowed value matches, inverted by
// `negate`.
template <class T>
struct MultiField {
    bool negate = false;
    std::vector<T> allowedValues;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("negate", &MultiField::negate), field("allowedValues", &MultiField::allowedValues)};
    }
    friend bool operator==(const MultiField&, const MultiField&) = default;
    std::size_t hash() const { return detail::hashFields(negate, allowedValues); }

    // The list must not be empty; each value is validated in order.
    void validate() const {
        if (allowedValues.empty()) throw EDRValidationError::noValuesSpecified();
        for (const auto& value : allowedValues) validateValue(value);
    }

    // Tests the values in list order up to the first match. An empty list gives `negate`. When no
    // value matched and a regular expression ran out of time, the outcome is unknown and the
    // criterion is not satisfied, negated or not: a crafted value must not turn a slow pattern into
    // a match of a negated criterion.
    bool matches(std::string_view value) const requires std::same_as<T, StringMatcher> {
        bool timedOut = false;
        for (const auto& allowed : allowedValues) {
            switch (allowed.match(value)) {
                case CompiledRegex::Result::matched:
                    return !negate;
                case CompiledRegex::Result::timedOut:
                    timedOut = true;
                    break;
                case CompiledRegex::Result::notMatched:
                    break;
            }
        }
        return !timedOut && negate;
    }
};

}  // namespace EDRLabel

using TextCriterion = EDRLabel::MultiField<StringMatcher>;

// Criteria on one process; every field is optional.
struct ProcessCriteria {
    std::optional<TextCriterion> name;
    std::optional<TextCriterion> executable;
    std::optional<TextCriterion> signingID;
    std::optional<TextCriterion> subjectName;
    std::optional<TextCriterion> processGroupIDPath;
    std::optional<TextCriterion> teamID;
    std::optional<TextCriterion> commandLine;
    std::optional<bool> isPlatformBinary;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        using C = ProcessCriteria;
        return std::tuple{field("name", &C::name),
                          field("executable", &C::executable),
                          field("signingID", &C::signingID),
                          field("subjectName", &C::subjectName),
                          field("processGroupIDPath", &C::processGroupIDPath),
                          field("teamID", &C::teamID),
                          field("commandLine", &C::commandLine),
                          field("isPlatformBinary", &C::isPlatformBinary)};
    }
    friend bool operator==(const ProcessCriteria&, const ProcessCriteria&) = default;
    std::size_t hash() const {
        return detail::hashFields(name, executable, signingID, subjectName, processGroupIDPath, teamID, commandLine,
                                  isPlatformBinary);
    }
    void validate() const {
        validateFields(name, executable, signingID, subjectName, processGroupIDPath, teamID, commandLine,
                       isPlatformBinary);
    }
};

// Criteria on a process and its two nearest ancestors.
struct ProcessAncestryCriteria {
    std::optional<ProcessCriteria> grandparent;
    std::optional<ProcessCriteria> parent;
    std::optional<ProcessCriteria> process;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        using C = ProcessAncestryCriteria;
        return std::tuple{field("grandparent", &C::grandparent), field("parent", &C::parent),
                          field("process", &C::process)};
    }
    friend bool operator==(const ProcessAncestryCriteria&, const ProcessAncestryCriteria&) = default;
    std::size_t hash() const { return detail::hashFields(grandparent, parent, process); }
    void validate() const { validateFields(grandparent, parent, process); }
};

// A built-in test case of a rule. Carried, compared, hashed and written with its rule; nothing
// evaluates it.
template <class C>
struct EDRTestCase {
    using TestCriteria = C;

    C instance;
    bool expectsMatch = false;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("instance", &EDRTestCase::instance), field("expectsMatch", &EDRTestCase::expectsMatch)};
    }
    friend bool operator==(const EDRTestCase&, const EDRTestCase&) = default;
    std::size_t hash() const { return detail::hashFields(instance, expectsMatch); }
};

// A label rule on processes. Immutable and cheap to copy: the rules that matched a process are
// held in a set on that process, so the fields are shared and the hash is computed once.
class ProcessRule {
public:
    using Criteria = ProcessAncestryCriteria;
    using TestCase = EDRTestCase<ProcessAncestryCriteria>;

    ProcessRule();
    ProcessRule(EDRLabel::Metadata metadata, bool propagate, ProcessAncestryCriteria criteria,
                std::vector<TestCase> testCases);

    const EDRLabel::Metadata& metadata() const { return fields_->metadata; }
    bool propagate() const { return fields_->propagate; }
    const ProcessAncestryCriteria& criteria() const { return fields_->criteria; }
    const std::vector<TestCase>& testCases() const { return fields_->testCases; }

    // Validates the criteria; metadata, `propagate` and test cases are not checked.
    void validate() const { criteria().validate(); }

    std::size_t hash() const { return hash_; }
    friend bool operator==(const ProcessRule& a, const ProcessRule& b) {
        if (a.fields_ == b.fields_) return true;
        return a.hash_ == b.hash_ && a.fields_->metadata == b.fields_->metadata &&
               a.fields_->propagate == b.fields_->propagate && a.fields_->criteria == b.fields_->criteria &&
               a.fields_->testCases == b.fields_->testCases;
    }

private:
    struct Fields {
        EDRLabel::Metadata metadata;
        bool propagate = false;
        ProcessAncestryCriteria criteria;
        std::vector<TestCase> testCases;
    };

    std::shared_ptr<const Fields> fields_;
    std::size_t hash_ = 0;
};

// A label rule on file creations. Only ever held in lists, so it has equality and no hash.
class CreateFileRule {
public:
    struct Criteria {
        // Criteria on the created file: its full path, its last path component and its path
        // extension (without the dot).
        struct File {
            std::optional<TextCriterion> path;
            std::optional<TextCriterion> name;
            std::optional<TextCriterion> extension;

            static constexpr auto codingFields() {
                using platform::foundation::field;
                return std::tuple{field("path", &File::path), field("name", &File::name),
                                  field("extension", &File::extension)};
            }
            friend bool operator==(const File&, const File&) = default;
            std::size_t hash() const { return detail::hashFields(path, name, extension); }
            // The field check, then the checks on fixed names and extensions.
            void validate() const;
        };

        std::optional<File> file;
        std::optional<ProcessAncestryCriteria> processAncestry;

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("file", &Criteria::file), field("processAncestry", &Criteria::processAncestry)};
        }
        friend bool operator==(const Criteria&, const Criteria&) = default;
        std::size_t hash() const { return detail::hashFields(file, processAncestry); }
        void validate() const { validateFields(file, processAncestry); }
    };
    using TestCase = EDRTestCase<Criteria>;

    CreateFileRule() = default;
    CreateFileRule(EDRLabel::Metadata metadata, Criteria criteria, std::vector<TestCase> testCases)
        : metadata_(std::move(metadata)), criteria_(std::move(criteria)), testCases_(std::move(testCases)) {}

    const EDRLabel::Metadata& metadata() const { return metadata_; }
    const Criteria& criteria() const { return criteria_; }
    const std::vector<TestCase>& testCases() const { return testCases_; }

    // Validates the criteria; metadata and test cases are not checked.
    void validate() const { criteria_.validate(); }

    friend bool operator==(const CreateFileRule&, const CreateFileRule&) = default;

private:
    EDRLabel::Metadata metadata_;
    Criteria criteria_;
    std::vector<TestCase> testCases_;
};

namespace EDRLabel {

// Either kind of rule, where lists mix both (the invalid rules removed from a store).
class Rule {
public:
    Rule(ProcessRule rule) : rule_(std::move(rule)) {}
    Rule(CreateFileRule rule) : rule_(std::move(rule)) {}

    const Metadata& metadata() const;
    void validate() const;
    // The rule of that kind, or null.
    const ProcessRule* processRule() const { return std::get_if<ProcessRule>(&rule_); }
    const CreateFileRule* createFileRule() const { return std::get_if<CreateFileRule>(&rule_); }

    friend bool operator==(const Rule&, const Rule&) = default;

private:
    std::variant<ProcessRule, CreateFileRule> rule_;
};

}  // namespace EDRLabel

}  // namespace tarvelon::common

template <>
struct tarvelon::platform::foundation::Codable<tarvelon::common::ProcessRule> {
    static tarvelon::common::ProcessRule decode(const Decoder& decoder);
    static Value encode(const tarvelon::common::ProcessRule& rule);
};

template <>
struct tarvelon::platform::foundation::Codable<tarvelon::common::CreateFileRule> {
    static tarvelon::common::CreateFileRule decode(const Decoder& decoder);
    static Value encode(const tarvelon::common::CreateFileRule& rule);
};

template <>
struct std::hash<tarvelon::common::EDRLabel::Tag> {
    std::size_t operator()(const tarvelon::common::EDRLabel::Tag& tag) const noexcept { return tag.hash(); }
};

template <>
struct std::hash<tarvelon::common::ProcessRule> {
    std::size_t operator()(const tarvelon::common::ProcessRule& rule) const noexcept { return rule.hash(); }
};
