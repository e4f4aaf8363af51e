#include "common/labels/label_rule_extractor.h"

#include <string>

#include "common/labels/canonical_text.h"
#include "common/labels/label_rule_file_parser.h"
#include "platform/foundation/typed_error.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

namespace {

platform::oslog::Logger logger() { return platform::oslog::Logger("label-rule-extractor"); }

}  // namespace

LabelRuleStore LabelRuleExtractor::extractRules(std::string_view bytes) const {
    logger().log("Extracting TOML rules");
    const ZipArchive archive = ZipArchive::openFromMemory(bytes, kMaxEntries);

    LabelRuleStore rules;
    for (const ZipArchive::Entry& entry : archive.entries()) {
        if (entry.type != ZipArchive::EntryType::regularFile || !entry.path.starts_with(kPathPrefix)) continue;
        LabelRuleStore file = parseRuleFile(entry, archive);
        rules.processRules.insert(rules.processRules.end(), std::make_move_iterator(file.processRules.begin()),
                                  std::make_move_iterator(file.processRules.end()));
        rules.createFileRules.insert(rules.createFileRules.end(), std::make_move_iterator(file.createFileRules.begin()),
                                     std::make_move_iterator(file.createFileRules.end()));
    }
    logger().log("Parsed %ld process rules, %ld file rules", rules.processRules.size(), rules.createFileRules.size());
    return rules;
}

LabelRuleStore LabelRuleExtractor::parseRuleFile(const ZipArchive::Entry& entry, const ZipArchive& archive) const {
    const std::string bytes = archive.read(entry, kChunkSize, kMaxEntrySize);
    if (!isWellFormedUTF8(bytes)) {
        logger().log("FAILED to parse string from file: %{public}s", entry.path);
        throw platform::foundation::TypedError<Errors>(Errors::unableToParseEntry,
                                                       "unable to parse entry " + entry.path + ": not UTF-8 text");
    }
    LabelRuleStore rules = TOMLRuleParser::parseRules(bytes, entry.path);
    logger().log("- %{public}s: Parsed %ld rules", entry.path,
                 rules.processRules.size() + rules.createFileRules.size());
    return rules;
}

}  // namespace tarvelon::common
