#include "common/labels/label_rule.h"

#include "platform/foundation/url.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

EDRValidationError EDRValidationError::invalidValue(std::string message) {
    const std::string what = message;
    return EDRValidationError(Kind::invalidValue, std::move(message), what.c_str());
}

EDRValidationError EDRValidationError::noValidatableFields() {
    return EDRValidationError(Kind::noValidatableFields, {}, "noValidatableFields");
}

EDRValidationError EDRValidationError::noValuesSpecified() {
    return EDRValidationError(Kind::noValuesSpecified, {}, "noValuesSpecified");
}

ProcessRule::ProcessRule() : ProcessRule(EDRLabel::Metadata{}, false, ProcessAncestryCriteria{}, {}) {}

ProcessRule::ProcessRule(EDRLabel::Metadata metadata, bool propagate, ProcessAncestryCriteria criteria,
                         std::vector<TestCase> testCases)
    : fields_(std::make_shared<const Fields>(
          Fields{std::move(metadata), propagate, std::move(criteria), std::move(testCases)})) {
    hash_ = detail::hashFields(fields_->metadata, fields_->propagate, fields_->criteria, fields_->testCases);
}

namespace {

// The single fixed value of a criterion that takes part in the consistency checks: present, not
// negated, exactly one allowed value, and that value fixed.
const std::string* singleFixedValue(const std::optional<TextCriterion>& criterion) {
    if (!criterion || criterion->negate || criterion->allowedValues.size() != 1) return nullptr;
    const StringMatcher& value = criterion->allowedValues.front();
    return value.isFixed() ? &value.text() : nullptr;
}

}  // namespace

void CreateFileRule::Criteria::File::validate() const {
    validateFields(path, name, extension);

    if (name) {
        for (const auto& value : name->allowedValues) {
            if (value.isFixed() && value.text().find_first_of("/:") != std::string::npos) {
                throw EDRValidationError::invalidValue("fixed-string name " + value.text() +
                                                       " should not contain a path separator");
            }
        }
    }
    if (extension) {
        for (const auto& value : extension->allowedValues) {
            if (value.isFixed() && value.text().find('.') != std::string::npos) {
                throw EDRValidationError::invalidValue("fixed-string extension " + value.text() +
                                                       " should not contain a dot; value will be what follows the dot");
            }
        }
    }

    // Matching computes the extension and last component with these same helpers, so a rule that
    // passes here can match.
    const std::string* fixedPath = singleFixedValue(path);
    const std::string* fixedName = singleFixedValue(name);
    const std::string* fixedExtension = singleFixedValue(extension);
    if (fixedPath && fixedExtension && !canonicallyEquivalent(fnd::pathExtension(*fixedPath), *fixedExtension)) {
        throw EDRValidationError::invalidValue("fixed-string path " + *fixedPath +
                                               " does not end with fixed-string extension " + *fixedExtension);
    }
    if (fixedName && fixedExtension && !canonicallyEquivalent(fnd::pathExtension(*fixedName), *fixedExtension)) {
        throw EDRValidationError::invalidValue("fixed-string filename " + *fixedName +
                                               " does not end with fixed-string extension " + *fixedExtension);
    }
    if (fixedPath && fixedName && !canonicallyEquivalent(fnd::lastPathComponent(*fixedPath), *fixedName)) {
        throw EDRValidationError::invalidValue("fixed-string path " + *fixedPath +
                                               " does not end with fixed-string filename " + *fixedName);
    }
}

namespace EDRLabel {

const Metadata& Rule::metadata() const {
    return std::visit([](const auto& rule) -> const Metadata& { return rule.metadata(); }, rule_);
}

void Rule::validate() const {
    std::visit([](const auto& rule) { rule.validate(); }, rule_);
}

}  // namespace EDRLabel

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

using common::CreateFileRule;
using common::ProcessRule;

ProcessRule Codable<ProcessRule>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    auto metadata = keyed.decode<common::EDRLabel::Metadata>("metadata");
    const bool propagate = keyed.decode<bool>("propagate");
    auto criteria = keyed.decode<common::ProcessAncestryCriteria>("criteria");
    auto testCases = keyed.decode<std::vector<ProcessRule::TestCase>>("testCases");
    return ProcessRule(std::move(metadata), propagate, std::move(criteria), std::move(testCases));
}

Value Codable<ProcessRule>::encode(const ProcessRule& rule) {
    KeyedEncoder encoder;
    encoder.encode("metadata", rule.metadata());
    encoder.encode("propagate", rule.propagate());
    encoder.encode("criteria", rule.criteria());
    encoder.encode("testCases", rule.testCases());
    return std::move(encoder).finish();
}

CreateFileRule Codable<CreateFileRule>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    auto metadata = keyed.decode<common::EDRLabel::Metadata>("metadata");
    auto criteria = keyed.decode<CreateFileRule::Criteria>("criteria");
    auto testCases = keyed.decode<std::vector<CreateFileRule::TestCase>>("testCases");
    return CreateFileRule(std::move(metadata), std::move(criteria), std::move(testCases));
}

Value Codable<CreateFileRule>::encode(const CreateFileRule& rule) {
    KeyedEncoder encoder;
    encoder.encode("metadata", rule.metadata());
    encoder.encode("criteria", rule.criteria());
    encoder.encode("testCases", rule.testCases());
    return std::move(encoder).finish();
}

}  // namespace tarvelon::platform::foundation
