// TOML rule files as rule-set archives carry them.

#include "common/labels/label_rule.h"
#include "common/labels/label_rule_file_parser.h"
#include "fuzz/fuzz_target.h"

using namespace tarvelon::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const LabelRuleStore rules = TOMLRuleParser::parseRules(tarvelon::fuzz::bytesOf(data, size), "fuzz.toml");
        LabelRuleStore copy = rules;
        copy.removeInvalidRules();
    } catch (const TOMLSyntaxError&) {
    } catch (const RuleParsingErrors&) {
    } catch (const RegexCompileError&) {
    }
    StringMatcher::retainOnlyRegexes({});  // keep the process-wide cache from growing
    return 0;
}
