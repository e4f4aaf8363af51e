#include "common/labels/label_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "platform/foundation/json.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using File = CreateFileRule::Criteria::File;

StringMatcher F(std::string text) { return StringMatcher::fixed(std::move(text)); }
StringMatcher R(std::string pattern) { return StringMatcher::regex(std::move(pattern)); }
TextCriterion any(std::vector<StringMatcher> values) { return TextCriterion{false, std::move(values)}; }
TextCriterion none(std::vector<StringMatcher> values) { return TextCriterion{true, std::move(values)}; }

constexpr const char* kFullProcessRule = R"({
  "metadata": {"description": "shells", "filter": false, "bypassFilter": true,
               "tag": {"productType": "shell", "productName": "bash"}},
  "propagate": true,
  "criteria": {
    "parent": {"isPlatformBinary": true},
    "process": {"name": {"negate": false, "allowedValues": [{"fixed": {"_0": "bash"}}]},
                "commandLine": {"negate": true, "allowedValues": [{"regex": {"_0": "-c .*"}}]}}
  },
  "testCases": [
    {"instance": {"process": {"isPlatformBinary": false}}, "expectsMatch": true},
    {"instance": {"grandparent": {"teamID": {"negate": false, "allowedValues": []}}}, "expectsMatch": false}
  ]
})";

TEST(LabelRuleModel, ProcessRuleKeyedForm) {
    const auto rule = fnd::decodeJSON<ProcessRule>(kFullProcessRule);
    EXPECT_EQ(rule.metadata().description, "shells");
    EXPECT_TRUE(rule.metadata().bypassFilter);
    EXPECT_EQ(rule.metadata().tag, (EDRLabel::Tag{"shell", "bash"}));
    EXPECT_TRUE(rule.propagate());
    EXPECT_EQ(rule.criteria().parent->isPlatformBinary, true);
    EXPECT_FALSE(rule.criteria().grandparent);
    EXPECT_EQ(rule.criteria().process->name, any({F("bash")}));
    EXPECT_EQ(rule.criteria().process->commandLine, none({R("-c .*")}));
    ASSERT_EQ(rule.testCases().size(), 2u);
    EXPECT_TRUE(rule.testCases()[0].expectsMatch);
    EXPECT_EQ(rule.testCases()[1].instance.grandparent->teamID, any({}));

    // Written back in field order with absent optionals left out; reads back equal.
    const std::string written = fnd::encodeJSON(rule);
    EXPECT_EQ(written,
              R"({"metadata":{"description":"shells","filter":false,"bypassFilter":true,)"
              R"("tag":{"productType":"shell","productName":"bash"}},"propagate":true,)"
              R"("criteria":{"parent":{"isPlatformBinary":true},"process":{)"
              R"("name":{"negate":false,"allowedValues":[{"fixed":{"_0":"bash"}}]},)"
              R"("commandLine":{"negate":true,"allowedValues":[{"regex":{"_0":"-c .*"}}]}}},)"
              R"("testCases":[{"instance":{"process":{"isPlatformBinary":false}},"expectsMatch":true},)"
              R"({"instance":{"grandparent":{"teamID":{"negate":false,"allowedValues":[]}}},"expectsMatch":false}]})");
    EXPECT_EQ(fnd::decodeJSON<ProcessRule>(written), rule);
}

TEST(LabelRuleModel, CreateFileRuleKeyedForm) {
    const auto rule = fnd::decodeJSON<CreateFileRule>(R"({
      "metadata": {"filter": true, "bypassFilter": false},
      "criteria": {"file": {"extension": {"negate": false, "allowedValues": [{"fixed": {"_0": "sh"}}]}},
                   "processAncestry": {"process": {"isPlatformBinary": false}}},
      "testCases": [{"instance": {"file": {"path": {"negate": false, "allowedValues": []}}}, "expectsMatch": true}]
    })");
    EXPECT_EQ(rule.criteria().file->extension, any({F("sh")}));
    EXPECT_EQ(rule.criteria().processAncestry->process->isPlatformBinary, false);
    EXPECT_EQ(rule.testCases().at(0).instance.file->path, any({}));
    EXPECT_EQ(
        fnd::encodeJSON(rule),
        R"({"metadata":{"filter":true,"bypassFilter":false},)"
        R"("criteria":{"file":{"extension":{"negate":false,"allowedValues":[{"fixed":{"_0":"sh"}}]}},)"
        R"("processAncestry":{"process":{"isPlatformBinary":false}}},)"
        R"("testCases":[{"instance":{"file":{"path":{"negate":false,"allowedValues":[]}}},"expectsMatch":true}]})");
    EXPECT_EQ(fnd::decodeJSON<CreateFileRule>(fnd::encodeJSON(rule)), rule);
}

TEST(LabelRuleModel, KeyedFormFailures) {
    const char* failures[] = {
        // metadata without "filter"
        R"({"metadata":{"bypassFilter":false},"propagate":false,"criteria":{},"testCases":[]})",
        // no "testCases"
        R"({"metadata":{"filter":false,"bypassFilter":false},"propagate":false,"criteria":{}})",
        // a flag of the wrong type deep inside
        R"({"metadata":{"filter":false,"bypassFilter":false},"propagate":false,
            "criteria":{"process":{"isPlatformBinary":"yes"}},"testCases":[]})",
        // a matcher with both kinds
        R"({"metadata":{"filter":false,"bypassFilter":false},"propagate":false,"criteria":{"process":{"name":
            {"negate":false,"allowedValues":[{"fixed":{"_0":"a"},"regex":{"_0":"b"}}]}}},"testCases":[]})",
    };
    for (const char* json : failures) EXPECT_THROW(fnd::decodeJSON<ProcessRule>(json), fnd::DecodingError) << json;

    // Metadata without description and tag reads, and writes back only the two flags.
    const auto metadata = fnd::decodeJSON<EDRLabel::Metadata>(R"({"filter":false,"bypassFilter":true,"x":1})");
    EXPECT_EQ(fnd::encodeJSON(metadata), R"({"filter":false,"bypassFilter":true})");
}

TEST(LabelRuleModel, EqualityAndHash) {
    const auto rule = fnd::decodeJSON<ProcessRule>(kFullProcessRule);
    const auto same = fnd::decodeJSON<ProcessRule>(kFullProcessRule);
    EXPECT_EQ(rule, same);
    EXPECT_EQ(rule.hash(), same.hash());

    // Differing only in one test case's expectsMatch: two labels.
    auto testCases = rule.testCases();
    testCases[0].expectsMatch = false;
    const ProcessRule other(rule.metadata(), rule.propagate(), rule.criteria(), testCases);
    EXPECT_NE(rule, other);

    // Canonically equivalent texts make equal rules with equal hashes.
    auto metadata = rule.metadata();
    metadata.tag->productName = "caf\u00e9";
    const ProcessRule precomposed(metadata, true, rule.criteria(), rule.testCases());
    metadata.tag->productName = "cafe\u0301";
    const ProcessRule decomposed(metadata, true, rule.criteria(), rule.testCases());
    EXPECT_EQ(precomposed, decomposed);
    EXPECT_EQ(precomposed.hash(), decomposed.hash());

    const std::unordered_set<ProcessRule> labels{rule, same, other, precomposed, decomposed, ProcessRule()};
    EXPECT_EQ(labels.size(), 4u);

    // Every field takes part.
    const ProcessRule base(EDRLabel::Metadata{}, false, {}, {});
    EDRLabel::Metadata described;
    described.description = "";
    ProcessAncestryCriteria criteria;
    criteria.process = ProcessCriteria{};
    const ProcessRule variants[] = {
        ProcessRule(described, false, {}, {}),
        ProcessRule(EDRLabel::Metadata{std::nullopt, true, false, std::nullopt}, false, {}, {}),
        ProcessRule(EDRLabel::Metadata{}, true, {}, {}),
        ProcessRule(EDRLabel::Metadata{}, false, criteria, {}),
        ProcessRule(EDRLabel::Metadata{}, false, {}, {ProcessRule::TestCase{}}),
    };
    for (const auto& variant : variants) {
        EXPECT_NE(variant, base) << fnd::encodeJSON(variant);
        EXPECT_NE(variant.hash(), base.hash()) << fnd::encodeJSON(variant);
    }

    // Create-file rules compare memberwise too.
    CreateFileRule::Criteria fileCriteria{File{std::nullopt, any({F("a")}), std::nullopt}, std::nullopt};
    EXPECT_EQ(CreateFileRule({}, fileCriteria, {}), CreateFileRule({}, fileCriteria, {}));
    EXPECT_NE(CreateFileRule({}, fileCriteria, {}), CreateFileRule({}, {}, {}));
}

TEST(LabelRuleModel, TagDescription) {
    EXPECT_EQ((EDRLabel::Tag{"shell", "bash"}).description(), "shell: bash");
    EXPECT_EQ((EDRLabel::Tag{"", ""}).description(), ": ");
}

TEST(LabelRuleModel, MultiFieldMatching) {
    EXPECT_TRUE(any({F("zsh"), R("ba.h")}).matches("bash"));
    EXPECT_FALSE(any({F("zsh"), R("^ba$")}).matches("bash"));
    EXPECT_TRUE(none({F("zsh")}).matches("bash"));
    EXPECT_FALSE(none({F("zsh"), F("bash")}).matches("bash"));
    EXPECT_FALSE(any({}).matches(""));
    EXPECT_TRUE(none({}).matches("anything"));
    EXPECT_FALSE(any({R("(")}).matches("("));
}

// Outcome of validate(): "valid", or the failure in short.
std::string outcome(const std::function<void()>& validate) {
    try {
        validate();
        return "valid";
    } catch (const EDRValidationError& e) {
        switch (e.kind()) {
            case EDRValidationError::Kind::invalidValue:
                return "invalidValue: " + e.message();
            case EDRValidationError::Kind::noValidatableFields:
                return "noValidatableFields";
            case EDRValidationError::Kind::noValuesSpecified:
                return "noValuesSpecified";
        }
    } catch (const RegexCompileError& e) {
        return std::string("compile: ") + e.what();
    }
    return "?";
}

ProcessCriteria processNamed(TextCriterion name) {
    ProcessCriteria c;
    c.name = std::move(name);
    return c;
}

TEST(LabelRuleValidation, ProcessCriteria) {
    ProcessCriteria platformOnly;
    platformOnly.isPlatformBinary = false;
    ProcessCriteria teamAndName = processNamed(any({F("a")}));
    teamAndName.teamID = any({R("(")});
    ProcessCriteria emptyBeforeBad = processNamed(any({}));
    emptyBeforeBad.commandLine = any({R("[")});

    struct Case {
        const char* name;
        ProcessAncestryCriteria criteria;
        std::string expected;
    };
    const Case cases[] = {
        {"no ancestry fields", {}, "noValidatableFields"},
        {"empty process criteria", {std::nullopt, std::nullopt, ProcessCriteria{}}, "noValidatableFields"},
        {"empty parent beside a valid process",
         {std::nullopt, ProcessCriteria{}, processNamed(any({F("a")}))},
         "noValidatableFields"},
        {"only isPlatformBinary", {std::nullopt, std::nullopt, platformOnly}, "valid"},
        {"empty allowed values", {std::nullopt, std::nullopt, processNamed(any({}))}, "noValuesSpecified"},
        {"empty negated allowed values", {platformOnly, std::nullopt, processNamed(none({}))}, "noValuesSpecified"},
        {"bad pattern", {std::nullopt, std::nullopt, teamAndName}, "compile: U_REGEX_MISMATCHED_PAREN"},
        {"same text fixed", {std::nullopt, std::nullopt, processNamed(any({F("(")}))}, "valid"},
        {"first failure in field order", {std::nullopt, std::nullopt, emptyBeforeBad}, "noValuesSpecified"},
        {"grandparent before process",
         {processNamed(any({R("(")})), std::nullopt, ProcessCriteria{}},
         "compile: U_REGEX_MISMATCHED_PAREN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessRule rule({}, false, c.criteria, {});
        EXPECT_EQ(outcome([&] { rule.validate(); }), c.expected);
        EXPECT_EQ(outcome([&] { EDRLabel::Rule(rule).validate(); }), c.expected) << "as a label rule";
    }
    // Test cases are not validated.
    const ProcessRule withBadTest({}, false, {std::nullopt, std::nullopt, platformOnly}, {ProcessRule::TestCase{}});
    EXPECT_EQ(outcome([&] { withBadTest.validate(); }), "valid");
}

TEST(LabelRuleValidation, FileCriteria) {
    const std::string kNFC = "/tmp/caf\u00e9.txt";
    const std::string kNFD = "cafe\u0301.txt";
    struct Case {
        const char* name;
        File file;
        std::string expected;
    };
    const Case cases[] = {
        {"no fields", {}, "noValidatableFields"},
        {"consistent", {any({F("/tmp/x.sh")}), any({F("x.sh")}), any({F("sh")})}, "valid"},
        {"path and name differ",
         {any({F("/tmp/x.sh")}), any({F("y.sh")}), any({F("sh")})},
         "invalidValue: fixed-string path /tmp/x.sh does not end with fixed-string filename y.sh"},
        {"path and extension differ",
         {any({F("/tmp/x.sh")}), std::nullopt, any({F("py")})},
         "invalidValue: fixed-string path /tmp/x.sh does not end with fixed-string extension py"},
        {"name and extension differ",
         {std::nullopt, any({F("x.sh")}), any({F("py")})},
         "invalidValue: fixed-string filename x.sh does not end with fixed-string extension py"},
        {"path checked against extension before name",
         {any({F("/tmp/x.sh")}), any({F("y.py")}), any({F("py")})},
         "invalidValue: fixed-string path /tmp/x.sh does not end with fixed-string extension py"},
        {"name with a slash",
         {std::nullopt, any({F("ok"), F("a/b")}), std::nullopt},
         "invalidValue: fixed-string name a/b should not contain a path separator"},
        {"negated name with a colon",
         {std::nullopt, none({F("a:b")}), std::nullopt},
         "invalidValue: fixed-string name a:b should not contain a path separator"},
        {"regex name with a slash", {std::nullopt, any({R("a/b:")}), std::nullopt}, "valid"},
        {"extension with a dot",
         {std::nullopt, std::nullopt, any({F(".sh")})},
         "invalidValue: fixed-string extension .sh should not contain a dot; value will be what follows the dot"},
        {"regex extension with a dot", {std::nullopt, std::nullopt, any({R("\\.sh")})}, "valid"},
        {"name separator before extension dot",
         {std::nullopt, any({F("a/b")}), any({F("s.h")})},
         "invalidValue: fixed-string name a/b should not contain a path separator"},
        {"field check first", {any({}), any({F("a/b")}), std::nullopt}, "noValuesSpecified"},
        {"negated extension is not compared", {any({F("/tmp/x.sh")}), any({F("x.sh")}), none({F("py")})}, "valid"},
        {"two extensions are not compared",
         {any({F("/tmp/x.sh")}), any({F("x.sh")}), any({F("py"), F("rb")})},
         "valid"},
        {"regex path is not compared", {any({R("/tmp/x.sh")}), any({F("y.sh")}), std::nullopt}, "valid"},
        {"canonically equivalent name", {any({F(kNFC)}), any({F(kNFD)}), std::nullopt}, "valid"},
        {"extension of a name without one",
         {std::nullopt, any({F("Makefile")}), any({F("mk")})},
         "invalidValue: fixed-string filename Makefile does not end with fixed-string extension mk"},
    };
    for (const auto& c : cases) {
        const CreateFileRule rule({}, CreateFileRule::Criteria{c.file, std::nullopt}, {});
        EXPECT_EQ(outcome([&] { rule.validate(); }), c.expected) << c.name;
    }
}

TEST(LabelRuleValidation, CreateFileCriteria) {
    ProcessAncestryCriteria ancestry;
    ancestry.process = processNamed(any({F("curl")}));
    EXPECT_EQ(outcome([&] { CreateFileRule({}, {std::nullopt, ancestry}, {}).validate(); }), "valid");
    EXPECT_EQ(outcome([&] {
                  CreateFileRule({}, {std::nullopt, ProcessAncestryCriteria{}}, {}).validate();
              }),
              "noValidatableFields");
    EXPECT_EQ(outcome([&] { CreateFileRule({}, {}, {}).validate(); }), "noValidatableFields");
    // file is validated before processAncestry.
    EXPECT_EQ(outcome([&] {
                  CreateFileRule({}, {File{}, ProcessAncestryCriteria{}}, {}).validate();
              }),
              "noValidatableFields");
    EXPECT_EQ(outcome([&] {
                  CreateFileRule({}, {File{std::nullopt, any({F("x")}), std::nullopt}, ProcessAncestryCriteria{}}, {})
                      .validate();
              }),
              "noValidatableFields");

    const auto read = fnd::decodeJSON<ProcessRule>(
        R"({"metadata":{"filter":false,"bypassFilter":false},"propagate":false,"criteria":{},"testCases":[]})");
    EXPECT_EQ(outcome([&] { read.validate(); }), "noValidatableFields");
}

}  // namespace
}  // namespace tarvelon::common
