#include "common/labels/label_rule_store.h"

#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;

TextCriterion criterion(std::vector<StringMatcher> values, bool negate = false) {
    return TextCriterion{negate, std::move(values)};
}

EDRLabel::Metadata tagged(const std::string& name) {
    return EDRLabel::Metadata{std::nullopt, false, false, EDRLabel::Tag{"type", name}};
}

ProcessRule processRule(const std::string& tag, std::optional<TextCriterion> name) {
    ProcessCriteria process;
    process.name = std::move(name);
    return ProcessRule(tagged(tag), false, ProcessAncestryCriteria{std::nullopt, std::nullopt, process}, {});
}

CreateFileRule fileRule(const std::string& tag, std::optional<TextCriterion> name) {
    CreateFileRule::Criteria::File file;
    file.name = std::move(name);
    return CreateFileRule(tagged(tag), CreateFileRule::Criteria{file, std::nullopt}, {});
}

TEST(LabelRuleStore, EmptyObjectReadsEmptyAndBothListsAreAlwaysWritten) {
    const auto store = fnd::decodeJSON<LabelRuleStore>("{}");
    EXPECT_TRUE(store.processRules.empty());
    EXPECT_TRUE(store.createFileRules.empty());
    EXPECT_EQ(fnd::encodeJSON(store), R"({"process":[],"file_create":[]})");
    EXPECT_TRUE(fnd::decodeJSON<LabelRuleStore>(R"({"process":null,"other":1})").processRules.empty());

    const auto onlyFiles = fnd::decodeJSON<LabelRuleStore>(
        R"({"file_create":[{"metadata":{"filter":true,"bypassFilter":false},"criteria":{},"testCases":[]}]})");
    EXPECT_TRUE(onlyFiles.processRules.empty());
    ASSERT_EQ(onlyFiles.createFileRules.size(), 1u);
    EXPECT_TRUE(onlyFiles.createFileRules[0].metadata().filter);
}

TEST(LabelRuleStore, RoundTripsThroughJSONAndPropertyLists) {
    LabelRuleStore store;
    store.processRules = {processRule("a", criterion({StringMatcher::fixed("bash"), StringMatcher::regex("^z.*")})),
                          processRule("b", criterion({StringMatcher::fixed("é")}, true))};
    store.createFileRules = {fileRule("c", criterion({StringMatcher::regex("\\.sh$")}))};

    const auto fromJSON = fnd::decodeJSON<LabelRuleStore>(fnd::encodeJSON(store));
    const auto fromPlist = fnd::decodePropertyList<LabelRuleStore>(fnd::encodePropertyList(store));
    for (const auto* copy : {&fromJSON, &fromPlist}) {
        EXPECT_EQ(copy->processRules, store.processRules);
        EXPECT_EQ(copy->createFileRules, store.createFileRules);
    }
}

TEST(LabelRuleStore, MalformedRuleFailsTheWholeStore) {
    // The second process rule lacks "testCases".
    EXPECT_THROW(fnd::decodeJSON<LabelRuleStore>(R"({"process":[
        {"metadata":{"filter":false,"bypassFilter":false},"propagate":false,"criteria":{},"testCases":[]},
        {"metadata":{"filter":false,"bypassFilter":false},"propagate":false,"criteria":{}}]})"),
                 fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<LabelRuleStore>(R"({"file_create":{}})"), fnd::DecodingError);
}

TEST(LabelRuleStore, RemoveInvalidRulesKeepsOrderAndReturnsProcessRulesFirst) {
    LabelRuleStore store;
    store.processRules = {
        processRule("valid1", criterion({StringMatcher::fixed("a")})),
        ProcessRule(tagged("empty criteria"), false, ProcessAncestryCriteria{}, {}),
        processRule("valid2", criterion({StringMatcher::regex("^b")})),
        processRule("bad pattern", criterion({StringMatcher::regex("(")})),
    };
    store.createFileRules = {
        fileRule("no names", criterion({})),
        fileRule("valid3", criterion({StringMatcher::fixed("c")})),
    };

    const auto removed = store.removeInvalidRules();
    std::vector<std::string> removedTags;
    for (const auto& rule : removed) removedTags.push_back(rule.metadata().tag->productName);
    EXPECT_EQ(removedTags, (std::vector<std::string>{"empty criteria", "bad pattern", "no names"}));
    ASSERT_NE(removed[0].processRule(), nullptr);
    EXPECT_EQ(removed[2].createFileRule()->criteria().file->name, criterion({}));

    std::vector<std::string> keptTags;
    for (const auto& rule : store.processRules) keptTags.push_back(rule.metadata().tag->productName);
    for (const auto& rule : store.createFileRules) keptTags.push_back(rule.metadata().tag->productName);
    EXPECT_EQ(keptTags, (std::vector<std::string>{"valid1", "valid2", "valid3"}));
    EXPECT_TRUE(StringMatcher::isRegexCached("^b")) << "validation leaves valid patterns in the cache";

    // A clean store is left as it is.
    const auto before = fnd::encodeJSON(store);
    EXPECT_TRUE(store.removeInvalidRules().empty());
    EXPECT_EQ(fnd::encodeJSON(store), before);
}

TEST(LabelRuleStore, RegexPatternsOfEveryCriterion) {
    LabelRuleStore store;
    store.processRules.push_back(
        processRule("a", criterion({StringMatcher::regex("^a"), StringMatcher::fixed("not a pattern")})));
    ProcessCriteria parent;
    parent.commandLine = criterion({StringMatcher::regex("-c")}, true);
    ProcessCriteria process;
    process.teamID = criterion({StringMatcher::regex("^T")});
    // Test cases are never evaluated: their patterns do not count.
    ProcessRule::TestCase testCase{ProcessAncestryCriteria{std::nullopt, std::nullopt, process}, true};
    testCase.instance.process->executable = criterion({StringMatcher::regex("^test only")});
    store.processRules.push_back(
        ProcessRule(tagged("b"), false, ProcessAncestryCriteria{std::nullopt, parent, process}, {testCase}));
    store.createFileRules.push_back(fileRule("c", criterion({StringMatcher::regex("\\.sh$")})));
    CreateFileRule::Criteria::File path;
    path.path = criterion({StringMatcher::regex("^/tmp/")});
    store.createFileRules.push_back(CreateFileRule(
        tagged("d"), CreateFileRule::Criteria{path, ProcessAncestryCriteria{parent, std::nullopt, std::nullopt}}, {}));
    EXPECT_EQ(store.regexPatterns(), (std::unordered_set<std::string>{"^a", "-c", "^T", "\\.sh$", "^/tmp/"}));
    EXPECT_TRUE(LabelRuleStore{}.regexPatterns().empty());
}

TEST(LabelRuleStore, Description) {
    LabelRuleStore store;
    store.processRules.assign(12, processRule("a", criterion({StringMatcher::fixed("x")})));
    store.createFileRules.assign(1, fileRule("c", criterion({StringMatcher::fixed("x")})));
    EXPECT_EQ(store.description(), "LabelRuleStore: 12 process rules, 1 create-file rules");
    EXPECT_EQ(LabelRuleStore{}.description(), "LabelRuleStore: 0 process rules, 0 create-file rules");
}

}  // namespace
}  // namespace tarvelon::common
