#include "common/labels/label_rule_extractor.h"

#include <algorithm>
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

    const auto selected = [](const ZipArchive::Entry& entry) {
        return entry.type == ZipArchive::EntryType::regularFile && entry.path.starts_with(kPathPrefix);
    };
    // The declared sizes first, so that an archive that admits to being too large costs nothing.
    std::uint64_t declared = 0;
    for (const ZipArchive::Entry& entry : archive.entries()) {
        if (!selected(entry)) continue;
        declared += std::min(entry.size, kMaxArchiveSize + 1);
        if (declared > kMaxArchiveSize) {
            throw ZipArchiveError(
                ZipArchiveError::Kind::archiveTooLarge, 0, 0,
                "ZIP archive declares more than " + std::to_string(kMaxArchiveSize) + " bytes of rule files");
        }
    }

    std::uint64_t budget = kMaxArchiveSize;
    LabelRuleStore rules;
    for (const ZipArchive::Entry& entry : archive.entries()) {
        if (!selected(entry)) continue;
        LabelRuleStore file = parseRuleFile(entry, archive, &budget);
        rules.processRules.insert(rules.processRules.end(), std::make_move_iterator(file.processRules.begin()),
                                  std::make_move_iterator(file.processRules.end()));
        rules.createFileRules.insert(rules.createFileRules.end(), std::make_move_iterator(file.createFileRules.begin()),
                                     std::make_move_iterator(file.createFileRules.end()));
    }
    logger().log("Parsed %ld process rules, %ld file rules", rules.processRules.size(), rules.createFileRules.size());
    return rules;
}

LabelRuleStore LabelRuleExtractor::parseRuleFile(const ZipArchive::Entry& entry, const ZipArchive& archive,
                                                 std::uint64_t* archiveBudget) const {
    const std::string bytes = archive.read(entry, kChunkSize, kMaxEntrySize, archiveBudget);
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
