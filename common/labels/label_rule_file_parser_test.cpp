#include "common/labels/label_rule_file_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/json.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Kind = RuleParsingErrors::Kind;

LabelRuleStore parse(std::string_view text) { return TOMLRuleParser::parseRules(text, "rules.toml"); }

template <class E>
std::optional<E> failure(std::string_view text) {
    try {
        parse(text);
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "no error of the expected type for:\n" << text;
    return std::nullopt;
}

}  // namespace

// Readable failure output.
void PrintTo(const RuleParsingErrors::Value& value, std::ostream* out) {
    *out << tomlValueTypeName(value.type) << " " << value.text;
}

namespace {

TextCriterion fixed(std::string text, bool negate = false) {
    return TextCriterion{negate, {StringMatcher::fixed(std::move(text))}};
}

TEST(TOMLRuleParser, EveryKeyBecomesTheRulesKeyedForm) {
    const auto rules = parse(R"(
[[process]]
description = "Shells started by Terminal"
filter = true
bypass_filter = false
tags = ["shell", "bash"]
propagate = true
unknown_key = "ignored"

[process.process]
name = "bash"
executable = { any = ["/bin/bash", "%r{^/usr/local/bin/bash$}"] }
process_group_id_path = { not = "/usr/sbin/sshd" }
is_platform_binary = true
code_signature = { signing_id = { not = { any = ["com.apple.bash"] } }, team_id = "ABCDE12345" }

[process.process.parent]
name = "Terminal"

[process.process.parent.parent]
name = "launchd"

[process.process.parent.parent.parent]
name = "deeper levels are ignored"

[[process.positives]]
process = { name = "bash", parent = { name = "Terminal" } }

[[process.negatives]]
process = { name = "zsh" }

[[file_event]]
description = "Scripts dropped in tmp"
bypass_filter = true
tags = ["dropper", "script"]
file = { path = "%r{^/tmp/}", name = { any = ["run.sh"] }, extension = "sh" }
process = { executable = "/usr/bin/curl", parent = { name = "bash" } }

[[file_event.positives]]
file = { path = "/tmp/run.sh" }

[[file_event.negatives]]
process = { name = "cp" }
)");
    ASSERT_EQ(rules.processRules.size(), 1u);
    ASSERT_EQ(rules.createFileRules.size(), 1u);
    EXPECT_EQ(fnd::encodeJSON(rules.processRules[0]),
              R"({"metadata":{"description":"Shells started by Terminal","filter":true,"bypassFilter":false,)"
              R"("tag":{"productType":"shell","productName":"bash"}},"propagate":true,"criteria":{)"
              R"("grandparent":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"launchd"}}]}},)"
              R"("parent":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"Terminal"}}]}},)"
              R"("process":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"bash"}}]},)"
              R"("executable":{"negate":false,"allowedValues":[{"fixed":{"_0":"\/bin\/bash"}},)"
              R"({"regex":{"_0":"^\/usr\/local\/bin\/bash$"}}]},)"
              R"("signingID":{"negate":true,"allowedValues":[{"fixed":{"_0":"com.apple.bash"}}]},)"
              R"("processGroupIDPath":{"negate":true,"allowedValues":[{"fixed":{"_0":"\/usr\/sbin\/sshd"}}]},)"
              R"("teamID":{"negate":false,"allowedValues":[{"fixed":{"_0":"ABCDE12345"}}]},)"
              R"("isPlatformBinary":true}},"testCases":[)"
              R"({"instance":{"parent":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"Terminal"}}]}},)"
              R"("process":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"bash"}}]}}},"expectsMatch":true},)"
              R"({"instance":{"process":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"zsh"}}]}}},)"
              R"("expectsMatch":false}]})");
    EXPECT_EQ(fnd::encodeJSON(rules.createFileRules[0]),
              R"({"metadata":{"description":"Scripts dropped in tmp","filter":false,"bypassFilter":true,)"
              R"("tag":{"productType":"dropper","productName":"script"}},"criteria":{"file":{)"
              R"("path":{"negate":false,"allowedValues":[{"regex":{"_0":"^\/tmp\/"}}]},)"
              R"("name":{"negate":false,"allowedValues":[{"fixed":{"_0":"run.sh"}}]},)"
              R"("extension":{"negate":false,"allowedValues":[{"fixed":{"_0":"sh"}}]}},)"
              R"("processAncestry":{"parent":{"name":{"negate":false,"allowedValues":[{"fixed":{"_0":"bash"}}]}},)"
              R"("process":{"executable":{"negate":false,"allowedValues":[{"fixed":{"_0":"\/usr\/bin\/curl"}}]}}}},)"
              R"("testCases":[{"instance":{"file":{"path":{"negate":false,)"
              R"("allowedValues":[{"fixed":{"_0":"\/tmp\/run.sh"}}]}}},"expectsMatch":true},)"
              R"({"instance":{"processAncestry":{"process":{"name":{"negate":false,)"
              R"("allowedValues":[{"fixed":{"_0":"cp"}}]}}}},"expectsMatch":false}]})");
    // Patterns are compiled while parsing.
    EXPECT_TRUE(StringMatcher::isRegexCached("^/usr/local/bin/bash$"));
}

TEST(TOMLRuleParser, FilesWithoutRuleArraysGiveNoRules) {
    for (const char* text : {"", "# nothing\n", "[process]\nprocess = { name = \"bash\" }\n",
                             "process = 5\nfile_event = \"x\"\n", "process = [1, \"two\", [3]]\n"}) {
        SCOPED_TRACE(text);
        const auto rules = parse(text);
        EXPECT_TRUE(rules.processRules.empty());
        EXPECT_TRUE(rules.createFileRules.empty());
    }
}

TEST(TOMLRuleParser, ValuesOfTheWrongKindCountAsAbsent) {
    const auto rules = parse(R"(
[[process]]
description = 1
filter = 1
bypass_filter = "yes"
propagate = "true"
tags = "shell"
positives = ["a text", { process = { name = "a" } }]
negatives = "none"
process = { name = "bash", is_platform_binary = "true", code_signature = "x" }

[[file_event]]
file = "x"
process = 7
positives = [{ file = { name = "x" } }, 3]
)");
    ASSERT_EQ(rules.processRules.size(), 1u);
    const ProcessRule& rule = rules.processRules[0];
    EXPECT_EQ(rule.metadata(), EDRLabel::Metadata{});
    EXPECT_FALSE(rule.propagate());
    ProcessCriteria bash;
    bash.name = fixed("bash");
    EXPECT_EQ(rule.criteria(), (ProcessAncestryCriteria{std::nullopt, std::nullopt, bash}));
    ASSERT_EQ(rule.testCases().size(), 1u);
    EXPECT_TRUE(rule.testCases()[0].expectsMatch);
    EXPECT_EQ(rule.testCases()[0].instance.process->name, fixed("a"));

    ASSERT_EQ(rules.createFileRules.size(), 1u);
    const CreateFileRule& file = rules.createFileRules[0];
    EXPECT_EQ(file.criteria(), CreateFileRule::Criteria{});
    ASSERT_EQ(file.testCases().size(), 1u);
    EXPECT_EQ(file.testCases()[0].instance.file->name, fixed("x"));
}

TEST(TOMLRuleParser, TagsNeedExactlyTwoTexts) {
    const auto rules = parse("[[process]]\ntags = [\"shell\", 3, \"bash\"]\nprocess = { name = \"bash\" }\n");
    EXPECT_EQ(rules.processRules.at(0).metadata().tag, (EDRLabel::Tag{"shell", "bash"}));

    for (const auto& [tags, found] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {R"(["a", "b", "c"])", {"a", "b", "c"}}, {R"(["a", 1])", {"a"}}, {"[]", {}}}) {
        SCOPED_TRACE(tags);
        const auto error =
            failure<RuleParsingErrors>("[[process]]\ntags = " + tags + "\nprocess = { name = \"bash\" }\n");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::invalidTagList);
        EXPECT_EQ(error->tags(), found);
    }
}

TEST(TOMLRuleParser, CriteriaLevels) {
    const auto rules = parse(R"(
[[process]]
process = { parent = { name = "launchd" } }

[[process]]
process = { name = "a", parent = "not a table", other = 1 }

[[process]]
process = { unknown = 1 }

[[process]]
process = {}

[[file_event]]
description = "no criteria at all"
)");
    ASSERT_EQ(rules.processRules.size(), 4u);
    ProcessCriteria launchd;
    launchd.name = fixed("launchd");
    EXPECT_EQ(rules.processRules[0].criteria(), (ProcessAncestryCriteria{std::nullopt, launchd, std::nullopt}));
    ProcessCriteria a;
    a.name = fixed("a");
    EXPECT_EQ(rules.processRules[1].criteria(), (ProcessAncestryCriteria{std::nullopt, std::nullopt, a}));
    // Unknown keys alone still make a (criterion-less) level; an empty table makes none.
    EXPECT_EQ(rules.processRules[2].criteria(),
              (ProcessAncestryCriteria{std::nullopt, std::nullopt, ProcessCriteria{}}));
    EXPECT_EQ(rules.processRules[3].criteria(), ProcessAncestryCriteria{});
    ASSERT_EQ(rules.createFileRules.size(), 1u);
    EXPECT_EQ(rules.createFileRules[0].criteria(), CreateFileRule::Criteria{});
}

TEST(TOMLRuleParser, TextCriterionForms) {
    const auto rules = parse(R"(
[[process]]
process.name = "%r{sh$}"
process.executable = { not = { any = ["/bin/sh", "%r{^/bin/.*sh$}"], ignored = 1 } }
process.process_group_id_path = { not = "x", any = ["ignored beside not"] }
)");
    const ProcessCriteria& process = *rules.processRules.at(0).criteria().process;
    EXPECT_EQ(process.name, (TextCriterion{false, {StringMatcher::regex("sh$")}}));
    EXPECT_EQ(process.executable,
              (TextCriterion{true, {StringMatcher::fixed("/bin/sh"), StringMatcher::regex("^/bin/.*sh$")}}));
    EXPECT_EQ(process.processGroupIDPath, fixed("x", true));
}

struct ErrorCase {
    const char* name;
    const char* process;  // the value of the process criteria table
    Kind kind;
    std::optional<std::string> key;
    std::optional<TOMLValueType> expected;
    RuleParsingErrors::Value found;
};

TEST(TOMLRuleParser, TextCriterionErrors) {
    const std::vector<ErrorCase> cases = {
        {"list where a text is expected",
         R"(name = ["a", "b"])",
         Kind::mismatchedValue,
         std::nullopt,
         TOMLValueType::string,
         {TOMLValueType::array, "[ 'a', 'b' ]"}},
        {"number",
         "name = 5",
         Kind::mismatchedValue,
         std::nullopt,
         TOMLValueType::string,
         {TOMLValueType::integer, "5"}},
        {"number under not",
         "name = { not = 5.5 }",
         Kind::mismatchedValue,
         std::nullopt,
         TOMLValueType::string,
         {TOMLValueType::floatingPoint, "5.5"}},
        {"nested not",
         R"(name = { not = { not = "x" } })",
         Kind::mismatchedValue,
         "any",
         std::nullopt,
         {TOMLValueType::table, "{ not = 'x' }"}},
        {"table without any",
         "[process.process.name]\nother = 1\n\"odd key\" = [true]",
         Kind::mismatchedValue,
         "any",
         std::nullopt,
         {TOMLValueType::table, "{ 'odd key' = [ true ], other = 1 }"}},
        {"any not an array",
         R"(code_signature = { team_id = { any = "x" } })",
         Kind::mismatchedValue,
         "any",
         std::nullopt,
         {TOMLValueType::table, "{ any = 'x' }"}},
        {"non-text in any",
         R"(executable = { any = ["a", 1979-05-27] })",
         Kind::mismatchedValue,
         std::nullopt,
         TOMLValueType::string,
         {TOMLValueType::date, "1979-05-27"}},
        {"empty any", "name = { any = [] }", Kind::emptyAnyField, std::nullopt, std::nullopt, {}},
        {"empty any under not", "name = { not = { any = [] } }", Kind::emptyAnyField, std::nullopt, std::nullopt, {}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = failure<RuleParsingErrors>("[[process]]\n[process.process]\n" + std::string(c.process));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->key(), c.key);
        EXPECT_EQ(error->expected(), c.expected);
        if (c.kind == Kind::mismatchedValue) {
            EXPECT_EQ(error->found(), c.found);
        }
    }
}

TEST(TOMLRuleParser, MissingProcessTable) {
    for (const char* text : {
             "[[process]]\ndescription = \"no criteria\"\n",
             "[[process]]\nprocess = \"bash\"\n",
             "[[process]]\nprocess = { name = \"a\" }\n[[process.positives]]\nfile = { name = \"x\" }\n",
         }) {
        SCOPED_TRACE(text);
        const auto error = failure<RuleParsingErrors>(text);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::missingRequiredField);
        EXPECT_EQ(error->key(), "process");
    }
}

TEST(TOMLRuleParser, TheFirstErrorEndsTheWholeFile) {
    // Metadata errors come before criteria errors.
    const auto error = failure<RuleParsingErrors>(R"(
[[process]]
process = { name = "ok" }

[[process]]
tags = ["one"]
process = { name = 5 }
)");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidTagList);
    // The message says what and where, for the person who wrote the file.
    EXPECT_EQ(std::string(error->what()),
              "rules.toml:6:8: invalid tag list: \"tags\" must hold two texts, a product type and a product name; "
              "found 1 [\"one\"]");

    const auto mismatch = failure<RuleParsingErrors>("[[file_event]]\nfile.name = { not = { not = \"x\" } }\n");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(std::string(mismatch->what()),
              "rules.toml:2:21: mismatched value for \"any\": expected a table whose \"any\" is an array of texts, "
              "found table { not = 'x' }");
}

TEST(TOMLRuleParser, LongValuesAreCutShortInMessages) {
    std::string list = "[\"é\"";
    for (int i = 0; i < 1000; ++i) list += ", \"é\"";
    list += "]";
    for (const char* key : {"process.name", "tags"}) {
        SCOPED_TRACE(key);
        const auto error =
            failure<RuleParsingErrors>("[[process]]\nprocess.executable = \"x\"\n" + std::string(key) + " = " + list);
        ASSERT_TRUE(error);
        EXPECT_LT(std::string(error->what()).size(), 400u);
        EXPECT_NE(std::string(error->what()).find("…"), std::string::npos) << error->what();
    }
    EXPECT_EQ(failure<RuleParsingErrors>("[[process]]\nprocess.name = " + list)->found().text.size(), 1001u * 6 + 2);
}

TEST(TOMLRuleParser, PatternsThatDoNotCompileEndTheFile) {
    const auto error = failure<RegexCompileError>("[[process]]\nprocess.name = { any = [\"a\", \"%r{(}\"] }\n");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorName(), "U_REGEX_MISMATCHED_PAREN");
    EXPECT_FALSE(StringMatcher::isRegexCached("("));
}

TEST(TOMLRuleParser, SyntaxErrorsSayWhere) {
    const auto error = failure<TOMLSyntaxError>("[[process]]\nprocess = { name = \"bash\" \n");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->position().path, "rules.toml");
    EXPECT_EQ(error->position().line, 2u);
    EXPECT_FALSE(error->description().empty());
    EXPECT_TRUE(std::string(error->what()).starts_with("rules.toml:2:")) << error->what();
}

// A dotted key or header of `levels` segments.
std::string depthOf(int levels) {
    std::string key = "a";
    for (int i = 1; i < levels; ++i) key += ".a";
    return key;
}

TEST(TOMLRuleParser, KeysNestedTooDeeplyAreRefusedBeforeParsing) {
    // Every segment of a dotted key or table header is one more nested table; a long enough key
    // would exhaust the stack while the document is built or freed.
    std::string segments = "a";
    for (int i = 0; i < 1000000; ++i) segments += ".a";
    // Inline tables spread over the lines of an array add up: the 101st dot is on line 102.
    std::string spread = "x = [\n";
    for (int i = 0; i < 200; ++i) spread += "{ a.a = [\n";
    const std::pair<std::string, std::uint32_t> cases[] = {
        {segments + " = 1\n", 1},
        {"# rules\n[" + segments + "]\n", 2},
        {"[[process]]\nprocess = { name = \"x\", " + segments + " = 1 }\n", 2},
        // Each line opens an inline table, a table of the dotted key and an array: three levels,
        // so the 101st level opens on line 35.
        {spread, 35},
        // 101 levels of a header, of a dotted key under a header and of arrays in one value.
        {"[" + depthOf(101) + "]\n", 1},
        {"[[" + depthOf(100) + "]]\n", 1},
        {"[" + depthOf(50) + "]\n" + depthOf(52) + " = 1\n", 2},
        {"x = " + std::string(101, '[') + std::string(101, ']') + "\n", 1},
    };
    for (const auto& [text, line] : cases) {
        const auto error = failure<TOMLSyntaxError>(text);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "keys nested too deeply: more than 100 levels of tables and arrays");
        EXPECT_EQ(error->position().path, "rules.toml");
        EXPECT_EQ(error->position().line, line);
    }

    // The bound is on depth: 100 levels read, and siblings do not add up, on one line or spread
    // over many.
    EXPECT_NO_THROW(parse("[" + depthOf(100) + "]\n"));
    EXPECT_NO_THROW(parse("[" + depthOf(50) + "]\n" + depthOf(51) + " = 1\n"));
    EXPECT_NO_THROW(parse("x = " + std::string(99, '[') + std::string(99, ']') + "\n"));
    std::string siblings = "[[process]]\nprocess = { name = \"bash\" }\npositives = [";
    for (int i = 0; i < 101; ++i) siblings += "{ process.name = \"a\" }, ";
    siblings += "]\nnegatives = [\n";
    for (int i = 0; i < 101; ++i) siblings += "  { process.name = \"b\", process.parent.name = \"c\" },\n";
    siblings += "]\n";
    const auto withSiblings = parse(siblings);
    ASSERT_EQ(withSiblings.processRules.size(), 1u);
    EXPECT_EQ(withSiblings.processRules[0].testCases().size(), 202u);

    // Dots anywhere but in keys do not count: in comments, strings and numbers.
    const std::string dots(300, '.');
    std::string floats = "1.5";
    for (int i = 0; i < 150; ++i) floats += ", 1.5";
    const auto rules =
        parse("# " + dots + "\n[[process]]\ndescription = \"" + dots + "\"\n" + "process.name = '%r{^" + dots +
              "$}'\n" + "process.executable = \"\"\"\n" + dots + "\n\"\"\"\n" + "numbers = [" + floats + "]\n" +
              "escaped = { \"\\\"" + dots + "\" = 1 }\n" + "literal = '''{ a, " + dots + "\n'''\n" + "quoted = { \"" +
              dots + "\" = \"\"\"x\"\"\"\", a.b = 1, c = '" + dots + "' }\n");
    ASSERT_EQ(rules.processRules.size(), 1u);
    EXPECT_EQ(rules.processRules[0].metadata().description, dots);
}

}  // namespace
}  // namespace tarvelon::common
