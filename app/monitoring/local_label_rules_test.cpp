#include "app/monitoring/local_label_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/labels/label_rule_file_parser.h"
#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "testing/zip_writer.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using common::LabelRuleStore;

std::string processRule(const std::string& name) {
    return "[[process]]\ntags = [\"local\", \"" + name + "\"]\nprocess = { name = \"" + name + "\" }\n";
}

std::string fileRule(const std::string& extension) {
    return "[[file_event]]\nfile = { extension = \"" + extension + "\" }\n";
}

std::vector<std::string> names(const LabelRuleStore& rules) {
    std::vector<std::string> result;
    for (const auto& rule : rules.processRules) result.push_back(rule.metadata().tag->productName);
    return result;
}

std::string archive(const std::string& name) {
    return testing::ZipWriter().addFile("tags/macos/" + name + ".toml", processRule(name)).finish();
}

class LocalLabelRules : public ::testing::Test {
protected:
    // A real path under the test root.
    std::string at(const std::string& path) const { return root("/rules" + path); }
    void write(const std::string& path, const std::string& bytes) const { root.writeFile("/rules" + path, bytes); }

    testing::TempRoot root;
};

TEST_F(LocalLabelRules, PathsAreReadInOrderAndFoldersWalkedInNameOrder) {
    write("/folder/b.toml", processRule("b") + fileRule("sh"));
    write("/folder/a.toml", processRule("a"));
    write("/folder/sub/c.toml", processRule("c"));
    write("/folder/d.zip", archive("in-folder-archive"));
    write("/folder/ignored.txt", "not TOML at all [[[");
    write("/folder/upper.TOML", "not TOML at all [[[");
    write("/upper.TOML", processRule("upper"));
    write("/rules.zip", archive("archive"));
    write("/empty.toml", "# no rules here\n");

    const LabelRuleStore rules = parseRules({at("/rules.zip"), at("/folder/"), at("/upper.TOML"), at("/empty.toml")});
    EXPECT_EQ(names(rules), (std::vector<std::string>{"archive", "a", "b", "c", "upper"}));
    EXPECT_EQ(rules.createFileRules.size(), 1u);

    const LabelRuleStore none = parseRules(std::vector<std::string>{});
    EXPECT_TRUE(none.processRules.empty());
    EXPECT_TRUE(none.createFileRules.empty());
}

TEST_F(LocalLabelRules, RelativePathsStartInTheWorkingFolder) {
    write("/a.toml", processRule("a"));
    const std::string previous = fnd::resolvingSymlinks(".");
    ASSERT_EQ(::chdir(at("").c_str()), 0);
    const LabelRuleStore rules = parseRules(std::vector<std::string>{"a.toml"});
    ASSERT_EQ(::chdir(previous.c_str()), 0);
    EXPECT_EQ(names(rules), (std::vector<std::string>{"a"}));
}

TEST_F(LocalLabelRules, LinksToFoldersAreNotFollowed) {
    write("/folder/a.toml", processRule("a"));
    root.makeDirectory("/rules/folder/sub");
    ASSERT_EQ(::symlink(at("/folder").c_str(), at("/folder/sub/loop").c_str()), 0);
    write("/elsewhere/linked.toml", processRule("linked"));
    ASSERT_EQ(::symlink(at("/elsewhere/linked.toml").c_str(), at("/folder/sub/link.toml").c_str()), 0);

    EXPECT_EQ(names(parseRules(std::vector<std::string>{at("/folder/")})), (std::vector<std::string>{"a", "linked"}));
}

TEST_F(LocalLabelRules, AnyFailureFailsTheWholeParse) {
    write("/good.toml", processRule("good"));
    write("/folder/a.toml", processRule("a"));
    write("/with-toml-folder/x.toml/inner.toml", processRule("inner"));
    write("/malformed.toml", "[[process]\n");
    write("/bad-rule.toml", "[[process]]\ntags = [\"only-one\"]\nprocess = { name = \"x\" }\n");
    write("/latin1.toml", "# caf\xE9\n");
    write("/not-an-archive.zip", "PK but not really");

    struct Row {
        const char* name;
        std::vector<std::string> paths;
        std::function<void(const std::function<void()>&)> expectFailure;
    };
    const auto fileError = [](int error) {
        return [error](const std::function<void()>& parse) {
            EXPECT_THAT(parse, ::testing::Throws<fnd::FileError>(
                                   ::testing::Property(&fnd::FileError::errorNumber, ::testing::Eq(error))));
        };
    };
    const auto throws = [](auto matcher) {
        return [matcher](const std::function<void()>& parse) { EXPECT_THAT(parse, matcher); };
    };
    const std::vector<Row> rows = {
        {"folder without a trailing slash", {at("/good.toml"), at("/folder")}, fileError(EISDIR)},
        {"subfolder named .toml", {at("/with-toml-folder/")}, fileError(EISDIR)},
        {"missing file", {at("/good.toml"), at("/missing.toml")}, fileError(ENOENT)},
        {"missing folder", {at("/missing/")}, fileError(ENOENT)},
        {"malformed TOML",
         {at("/good.toml"), at("/malformed.toml")},
         throws(::testing::Throws<common::TOMLSyntaxError>())},
        {"malformed rule",
         {at("/bad-rule.toml"), at("/good.toml")},
         throws(::testing::Throws<common::RuleParsingErrors>())},
        {"not UTF-8",
         {at("/latin1.toml")},
         throws(::testing::ThrowsMessage<RuleFileEncodingError>(::testing::HasSubstr("latin1.toml")))},
        {"not an archive", {at("/not-an-archive.zip")}, throws(::testing::Throws<std::exception>())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.expectFailure([&] { parseRules(row.paths); });
    }
}

}  // namespace
}  // namespace tarvelon::app
