#include "common/labels/label_rule_extractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <optional>

#include "common/labels/label_rule_file_parser.h"
#include "platform/foundation/typed_error.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "testing/zip_writer.h"

namespace tarvelon::common {
namespace {

using testing::ZipWriter;
constexpr const char* kCategory = "label-rule-extractor";

std::string processRuleFile(const std::string& name) {
    return "[[process]]\ntags = [\"shell\", \"" + name + "\"]\nprocess = { name = \"" + name + "\" }\n";
}

std::string fileRuleFile(const std::string& extension) {
    return "[[file_event]]\nfile = { extension = \"" + extension + "\" }\n";
}

void putLittleEndian(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Sets the uncompressed size every local header and central-directory entry declares.
std::string declaringSize(std::string bytes, std::uint32_t size) {
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        putLittleEndian(bytes, at + 22, size, 4);
    }
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        putLittleEndian(bytes, at + 24, size, 4);
    }
    return bytes;
}

std::optional<ZipArchiveError> extractFailure(const std::string& bytes) {
    try {
        LabelRuleExtractor().extractRules(bytes);
    } catch (const ZipArchiveError& error) {
        return error;
    }
    return std::nullopt;
}

std::vector<std::string> tagNames(const LabelRuleStore& rules) {
    std::vector<std::string> names;
    for (const auto& rule : rules.processRules) names.push_back(rule.metadata().tag->productName);
    return names;
}

TEST(LabelRuleExtractor, ReadsRegularFilesUnderTheMacOSFolderInArchiveOrder) {
    testing::LogCapture capture;
    const std::string bytes =
        ZipWriter()
            .addDirectory("tags")
            .addDirectory("tags/macos")
            .addFile("tags/macos/b.toml", processRuleFile("second-in-name-first-in-archive"))
            .addFile("tags/windows/w.toml", "not TOML at all [[[")
            .addFile("Tags/macos/capital.toml", "not TOML at all [[[")
            .addFile("tags/macos/a.toml", processRuleFile("a") + fileRuleFile("sh"))
            .addFile("tags/macos_more/rules.txt", processRuleFile("any extension"))
            .addEntry("tags/macos/link.toml", "not TOML at all [[[", ZIP_OPSYS_UNIX, 0120777u << 16)
            .addEntry("tags/macos/dos-folder", "", ZIP_OPSYS_DOS, 0x10)
            .addFile("tags/macos/empty.toml", "")
            .finish();

    const LabelRuleStore rules = LabelRuleExtractor().extractRules(bytes);
    EXPECT_EQ(tagNames(rules), (std::vector<std::string>{"second-in-name-first-in-archive", "a", "any extension"}));
    ASSERT_EQ(rules.createFileRules.size(), 1u);
    EXPECT_EQ(capture.messages(kCategory), (std::vector<std::string>{
                                               "Extracting TOML rules",
                                               "- tags/macos/b.toml: Parsed 1 rules",
                                               "- tags/macos/a.toml: Parsed 2 rules",
                                               "- tags/macos_more/rules.txt: Parsed 1 rules",
                                               "- tags/macos/empty.toml: Parsed 0 rules",
                                               "Parsed 3 process rules, 1 file rules",
                                           }));
}

TEST(LabelRuleExtractor, ArchivesWithoutMacOSRulesGiveNoRules) {
    testing::LogCapture capture;
    const std::string bytes = ZipWriter()
                                  .addFile("tags/windows/a.toml", processRuleFile("a"))
                                  .addFile("tags/linux/b.toml", processRuleFile("b"))
                                  .finish();
    const LabelRuleStore rules = LabelRuleExtractor().extractRules(bytes);
    EXPECT_TRUE(rules.processRules.empty());
    EXPECT_TRUE(rules.createFileRules.empty());
    EXPECT_EQ(capture.messages(kCategory),
              (std::vector<std::string>{"Extracting TOML rules", "Parsed 0 process rules, 0 file rules"}));
}

TEST(LabelRuleExtractor, AnEntryThatIsNotUTF8FailsTheWholeArchive) {
    testing::LogCapture capture;
    for (const std::string& bad : {std::string("name = \"caf\xe9\""), std::string("\xc0\xaf"),  // overlong "/"
                                   std::string("\xed\xa0\x80"),                                 // a surrogate
                                   std::string("ok \xf0\x9f\x98")}) {                           // cut short
        capture.sink().clear();
        const std::string bytes = ZipWriter()
                                      .addFile("tags/macos/good.toml", processRuleFile("good"))
                                      .addFile("tags/macos/latin1.toml", bad)
                                      .addFile("tags/macos/later.toml", processRuleFile("later"))
                                      .finish();
        EXPECT_THAT([&] { LabelRuleExtractor().extractRules(bytes); },
                    testing::ThrowsErrorCase(LabelRuleExtractor::Errors::unableToParseEntry));
        EXPECT_EQ(capture.messages(kCategory), (std::vector<std::string>{
                                                   "Extracting TOML rules",
                                                   "- tags/macos/good.toml: Parsed 1 rules",
                                                   "FAILED to parse string from file: tags/macos/latin1.toml",
                                               }));
    }
    // Multi-byte UTF-8 is fine.
    const std::string bytes = ZipWriter().addFile("tags/macos/é.toml", processRuleFile("café 🐚")).finish();
    EXPECT_EQ(tagNames(LabelRuleExtractor().extractRules(bytes)), std::vector<std::string>{"café 🐚"});
}

TEST(LabelRuleExtractor, BytesThatAreNotAZipFailBeforeAnyEntry) {
    testing::LogCapture capture;
    EXPECT_THROW(LabelRuleExtractor().extractRules(processRuleFile("not zipped")), ZipArchiveError);
    EXPECT_EQ(capture.messages(kCategory), std::vector<std::string>{"Extracting TOML rules"});
}

TEST(LabelRuleExtractor, ACorruptedEntryFailsOnItsChecksum) {
    testing::LogCapture capture;
    std::string bytes = ZipWriter()
                            .addFile("tags/macos/a.toml", processRuleFile("a"))
                            .addFile("tags/macos/b.toml", processRuleFile("corrupted"), ZipWriter::Compression::store)
                            .finish();
    bytes[bytes.find("corrupted")] = 'k';
    try {
        LabelRuleExtractor().extractRules(bytes);
        ADD_FAILURE() << "extracted";
    } catch (const ZipArchiveError& error) {
        EXPECT_EQ(error.zipErrorCode(), ZIP_ER_CRC);
    }
    EXPECT_EQ(capture.messages(kCategory),
              (std::vector<std::string>{"Extracting TOML rules", "- tags/macos/a.toml: Parsed 1 rules"}));
}

TEST(LabelRuleExtractor, RuleFileErrorsNameTheEntry) {
    testing::LogCapture capture;
    const auto fails = [](const std::string& file) {
        const std::string bytes = ZipWriter()
                                      .addFile("tags/macos/a.toml", processRuleFile("a"))
                                      .addFile("tags/macos/notes.md", file)
                                      .finish();
        LabelRuleExtractor().extractRules(bytes);
    };
    try {
        fails("# Notes\n\nNot TOML.\n");
        ADD_FAILURE() << "extracted";
    } catch (const TOMLSyntaxError& error) {
        EXPECT_EQ(error.position().path, "tags/macos/notes.md");
        EXPECT_EQ(error.position().line, 3u);
    }
    try {
        fails("[[process]]\ntags = [\"a\", \"b\", \"c\"]\nprocess.name = \"x\"\n");
        ADD_FAILURE() << "extracted";
    } catch (const RuleParsingErrors& error) {
        EXPECT_EQ(error.kind(), RuleParsingErrors::Kind::invalidTagList);
        EXPECT_TRUE(std::string(error.what()).starts_with("tags/macos/notes.md:2:8: ")) << error.what();
    }
    EXPECT_THROW(fails("[[process]]\nprocess.name = \"%r{[a-}\"\n"), RegexCompileError);
}

TEST(LabelRuleExtractor, OneStreamListedManyTimesIsRefusedBeforeInflating) {
    // One 64 MiB deflate stream (64 KiB compressed) whose central-directory entry is repeated
    // 10 000 times under other names: about 0.75 MB that would inflate to 640 GiB.
    const std::string single =
        ZipWriter().addFile("tags/macos/00000.toml", std::string(LabelRuleExtractor::kMaxEntrySize, ' ')).finish();
    const std::size_t directory = single.find("PK\x01\x02");
    const std::size_t end = single.find("PK\x05\x06");
    ASSERT_NE(directory, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string entry = single.substr(directory, end - directory);
    std::string bytes = single.substr(0, directory);
    const std::size_t nameAt = 46 + std::string("tags/macos/").size();
    for (int i = 0; i < static_cast<int>(LabelRuleExtractor::kMaxEntries); ++i) {
        std::string copy = entry;
        char digits[6];
        std::snprintf(digits, sizeof digits, "%05d", i);
        copy.replace(nameAt, 5, digits);
        bytes += copy;
    }
    std::string record = single.substr(end);
    putLittleEndian(record, 8, LabelRuleExtractor::kMaxEntries, 2);
    putLittleEndian(record, 10, LabelRuleExtractor::kMaxEntries, 2);
    putLittleEndian(record, 12, bytes.size() - directory, 4);
    bytes += record;
    ASSERT_LT(bytes.size(), 1'000'000u);
    ASSERT_EQ(littleEndian(bytes, bytes.size() - 22 + 16, 4), directory);

    const auto error = extractFailure(bytes);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ZipArchiveError::Kind::overlappingEntries);
    EXPECT_STREQ(error->what(), "ZIP archive entries 0 and 1 share their data");
}

TEST(LabelRuleExtractor, BoundsTheBytesInflatedFromTheWholeArchive) {
    // Declared sizes: five entries that each claim 16 MiB are refused before any is read (the
    // first one's data is corrupt, which reading would report instead).
    ZipWriter declared;
    for (int i = 0; i < 5; ++i) declared.addFile("tags/macos/" + std::to_string(i) + ".toml", "# rules\n");
    std::string claiming = declaringSize(declared.finish(), 16 * 1024 * 1024);
    claiming[claiming.find("PK\x03\x04") + 30 + std::string("tags/macos/0.toml").size()] ^= 0x55;
    auto error = extractFailure(claiming);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ZipArchiveError::Kind::archiveTooLarge);
    EXPECT_STREQ(error->what(), "ZIP archive declares more than 67108864 bytes of rule files");
    // Entries outside the rule folder are never inflated and do not count.
    EXPECT_NO_THROW(LabelRuleExtractor().extractRules(
        declaringSize(ZipWriter().addFile("other/a", "x").addFile("other/b", "x").finish(), 0x7FFFFFFF)));

    // Bytes as they are read: two entries that claim one byte and inflate to 40 MiB each; the
    // first fits within both limits, the second exceeds what is left for the archive.
    const std::string spaces(40 * 1024 * 1024, ' ');
    const std::string understating = declaringSize(
        ZipWriter().addFile("tags/macos/a.toml", spaces).addFile("tags/macos/b.toml", spaces).finish(), 1);
    error = extractFailure(understating);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ZipArchiveError::Kind::archiveTooLarge);
    EXPECT_STREQ(error->what(), "ZIP entry tags/macos/b.toml is larger than the 25165824 bytes left for its archive");
}

}  // namespace
}  // namespace tarvelon::common
