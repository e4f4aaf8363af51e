#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/labels/label_rule_store.h"
#include "common/labels/zip_archive.h"

namespace tarvelon::common {

// Reads a label rule set: a ZIP archive of TOML rule files, of which the regular files whose path
// begins with "tags/macos" are read, in the order of the archive's central directory. Keeps no
// state; calls on different archives may run at the same time.
//
// Archives come from the network, so nothing is extracted to disk, each entry's CRC-32 is checked,
// entries may not share their data, and each entry, the number of entries and the bytes inflated
// from the whole archive are bounded (the total against the declared sizes before anything is
// read, and against the bytes as they are read).
class LabelRuleExtractor {
public:
    enum class Errors {
        // An entry's bytes are not UTF-8 text.
        unableToParseEntry,
    };

    static constexpr std::string_view kPathPrefix = "tags/macos";
    static constexpr std::size_t kChunkSize = 16384;
    static constexpr std::uint64_t kMaxEntrySize = 64ull * 1024 * 1024;
    static constexpr std::uint64_t kMaxEntries = 10000;
    static constexpr std::uint64_t kMaxArchiveSize = 64ull * 1024 * 1024;  // inflated, all entries

    // The process rules and file-creation rules of every selected entry, in archive order and
    // file order. Fails with the first error, returning nothing: ZipArchiveError (not an archive,
    // an entry that cannot be extracted or is too large, too many entries, entries sharing data,
    // more inflated bytes than the archive may yield),
    // TypedError<Errors>, TOMLSyntaxError, RuleParsingErrors or RegexCompileError.
    LabelRuleStore extractRules(std::string_view bytes) const;

    // The rules of one entry's rule file; the same errors. With `archiveBudget`, the bytes the
    // archive may still yield, which the entry's bytes are taken from.
    LabelRuleStore parseRuleFile(const ZipArchive::Entry& entry, const ZipArchive& archive,
                                 std::uint64_t* archiveBudget = nullptr) const;
};

}  // namespace tarvelon::common
