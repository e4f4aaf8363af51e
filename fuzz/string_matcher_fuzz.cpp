// String matchers from rule texts, matched against event values: the input is the matcher's text
// form, a line feed, then the value. Canonically equivalent texts must hash alike.

#include <chrono>

#include "common/labels/canonical_text.h"
#include "common/labels/label_rule.h"
#include "common/labels/string_matcher.h"
#include "fuzz/fuzz_target.h"

using namespace tarvelon::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tarvelon::fuzz::bytesOf(data, size);
    const std::size_t split = input.find('\n');
    const std::string_view text = input.substr(0, split);
    const std::string_view value = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const StringMatcher matcher = StringMatcher::fromText(text);
    try {
        matcher.validate();
    } catch (const RegexCompileError&) {
    }
    {
        const RegexTimeBudget budget(std::chrono::milliseconds(20));
        const TextCriterion criterion{true, {matcher, StringMatcher::fixed(std::string(value))}};
        const bool negated = criterion.matches(value);
        tarvelon::fuzz::require(!negated);  // the value itself is among the allowed ones
        matcher.match(value);
    }
    if (canonicallyEquivalent(text, value)) tarvelon::fuzz::require(canonicalHash(text) == canonicalHash(value));
    tarvelon::fuzz::require(canonicallyEquivalent(value, value));
    StringMatcher::retainOnlyRegexes({});
    return 0;
}
