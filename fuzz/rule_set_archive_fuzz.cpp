// Rule-set archives as the portal's storage hands them out: ZIP archives of TOML rule files.

#include "common/labels/label_rule_extractor.h"
#include "common/labels/label_rule_file_parser.h"
#include "fuzz/fuzz_target.h"
#include "platform/foundation/typed_error.h"

using namespace tarvelon::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        LabelRuleExtractor().extractRules(tarvelon::fuzz::bytesOf(data, size));
    } catch (const ZipArchiveError&) {
    } catch (const tarvelon::platform::foundation::TypedError<LabelRuleExtractor::Errors>&) {
    } catch (const TOMLSyntaxError&) {
    } catch (const RuleParsingErrors&) {
    } catch (const RegexCompileError&) {
    }
    StringMatcher::retainOnlyRegexes({});
    return 0;
}
