#include "common/labels/label_rule_extractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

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

}  // namespace
}  // namespace tarvelon::common
