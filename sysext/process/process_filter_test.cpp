#include "sysext/process/process_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "sysext/process/process_record.h"
#include "sysext/process/process_test_support.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

using common::CreateFileRule;
using common::ProcessAncestryCriteria;
using common::ProcessCriteria;
using common::ProcessRule;
using common::StringMatcher;
using common::TextCriterion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace test_support;

class ProcessFilterTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    ProcessInfoScope processInfo;
};

std::shared_ptr<ProcessRecord> lsRecord() {
    auto record = recordAt("/bin/ls", 412, 7);
    record->arguments = {"ls", "-l", "/tmp"};
    record->signingID = "com.apple.ls";
    record->subjectName = "Software Signing";
    record->isPlatformBinary = true;
    return record;
}

TEST_F(ProcessFilterTest, CriteriaMatchingTable) {
    const auto record = lsRecord();  // no team identifier, no group-leader path

    struct Row {
        const char* name;
        ProcessCriteria criteria;
        bool expected;
    };
    auto with = [](auto member, TextCriterion criterion) {
        ProcessCriteria criteria;
        criteria.*member = std::move(criterion);
        return criteria;
    };
    ProcessCriteria notPlatform;
    notPlatform.isPlatformBinary = false;
    ProcessCriteria platform;
    platform.isPlatformBinary = true;
    ProcessCriteria nameAndWrongExecutable = with(&ProcessCriteria::name, fixedValues({"ls"}));
    nameAndWrongExecutable.executable = fixedValues({"/usr/bin/ls"});

    const std::vector<Row> rows{
        {"no field matches every record", ProcessCriteria{}, true},
        {"name is the last path component", with(&ProcessCriteria::name, fixedValues({"ls"})), true},
        {"second allowed value matches", with(&ProcessCriteria::name, fixedValues({"cat", "ls"})), true},
        {"fixed text is not a substring", with(&ProcessCriteria::executable, fixedValues({"/bin"})), false},
        {"regex is found anywhere", with(&ProcessCriteria::executable, regexValues({"in/l"})), true},
        {"regex on the command line", with(&ProcessCriteria::commandLine, regexValues({"-l /tmp$"})), true},
        {"command line joined by blanks", with(&ProcessCriteria::commandLine, fixedValues({"ls -l /tmp"})), true},
        {"negate without a match", with(&ProcessCriteria::name, fixedValues({"cat"}, true)), true},
        {"negate with a match", with(&ProcessCriteria::name, fixedValues({"ls"}, true)), false},
        {"empty list", with(&ProcessCriteria::name, fixedValues({})), false},
        {"empty list negated", with(&ProcessCriteria::name, fixedValues({}, true)), true},
        {"pattern that does not compile never matches", with(&ProcessCriteria::name, regexValues({"("})), false},
        {"pattern that does not compile, negated", with(&ProcessCriteria::name, regexValues({"("}, true)), true},
        {"walk goes on past a bad pattern",
         with(&ProcessCriteria::name, TextCriterion{false, {StringMatcher::regex("("), StringMatcher::fixed("ls")}}),
         true},
        {"signing identifier present", with(&ProcessCriteria::signingID, fixedValues({"com.apple.ls"})), true},
        {"subject name present", with(&ProcessCriteria::subjectName, regexValues({"^Software"})), true},
        {"missing team identifier fails", with(&ProcessCriteria::teamID, fixedValues({"X"})), false},
        {"missing team identifier fails negated", with(&ProcessCriteria::teamID, fixedValues({"X"}, true)), false},
        {"missing group leader fails negated with no values",
         with(&ProcessCriteria::processGroupIDPath, fixedValues({}, true)), false},
        {"platform binary wanted", platform, true},
        {"platform binary refused", notPlatform, false},
        {"every present field must match", nameAndWrongExecutable, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(matches(row.criteria, *record), row.expected);
    }
}

TEST_F(ProcessFilterTest, AncestryCriteriaNeedTheAncestorsTheyName) {
    ProcessCriteria isLaunchd;
    isLaunchd.name = fixedValues({"launchd"});
    ProcessCriteria isZsh;
    isZsh.name = fixedValues({"zsh"});
    const ProcessAncestryCriteria parentIsZsh{std::nullopt, isZsh, std::nullopt};
    const ProcessAncestryCriteria grandparentIsLaunchd{isLaunchd, std::nullopt, std::nullopt};

    const auto launchd = recordAt("/sbin/launchd", 1);
    const auto zsh = recordAt("/bin/zsh", 50);
    const auto ls = recordAt("/bin/ls", 51);
    EXPECT_FALSE(matches(parentIsZsh, *ls));
    EXPECT_FALSE(matches(grandparentIsLaunchd, *ls));
    ls->setParent(zsh);
    EXPECT_TRUE(matches(parentIsZsh, *ls));
    EXPECT_FALSE(matches(grandparentIsLaunchd, *ls));
    zsh->setParent(launchd);
    EXPECT_TRUE(matches(grandparentIsLaunchd, *ls));
    EXPECT_FALSE(matches(grandparentIsLaunchd, *zsh));
    EXPECT_TRUE(matches(ProcessAncestryCriteria{}, *ls));
}

TEST_F(ProcessFilterTest, ApplyLabelsAddsMatchingRulesAndLogsThePass) {
    ProcessFilter filter;
    testing::LogCapture capture;
    const auto untagged = nameRule("", "ls");
    filter.loadRules({nameRule("ls", "ls"), nameRule("cat", "cat"), untagged, nameRule("ls again", "ls")}, {});

    const auto record = lsRecord();
    filter.applyLabels(*record);
    filter.applyLabels(*record);  // labels only join the set
    EXPECT_EQ(record->matchingLabels.size(), 3u);
    EXPECT_TRUE(record->matchingLabels.contains(untagged));

    const auto lines = capture.messages("process-filter");
    ASSERT_EQ(lines.size(), 6u);  // two lines of the load, two of each pass
    EXPECT_EQ(lines[2], "applyLabels for 412|7 /bin/ls");
    EXPECT_THAT(lines[3], HasSubstr("Found 3 matching rules for /bin/ls in "));
    EXPECT_THAT(lines[3], HasSubstr("ms: isExcluded = false, tags = ["));
    EXPECT_THAT(lines[3], HasSubstr("], matchingLabels count now 3"));
    EXPECT_THAT(lines[3], HasSubstr("Tool: ls"));
    EXPECT_THAT(lines[3], HasSubstr("Tool: ls again"));
}

TEST_F(ProcessFilterTest, LoadRulesDropsInvalidRulesAndLogsTheirTags) {
    ProcessFilter filter;
    testing::LogCapture capture;
    ProcessCriteria emptyName;
    emptyName.name = fixedValues({});
    const auto invalid = processRule("broken", ProcessAncestryCriteria{std::nullopt, std::nullopt, emptyName});
    const auto noCriteria = processRule("", ProcessAncestryCriteria{});
    CreateFileRule::Criteria::File shellFiles;
    shellFiles.extension = fixedValues({"sh"});
    const CreateFileRule fileRule(metadataFor("scripts", {}), CreateFileRule::Criteria{shellFiles, std::nullopt}, {});

    filter.loadRules({nameRule("ls", "ls"), invalid, noCriteria}, {fileRule});
    EXPECT_EQ(filter.labelRules()->processRules, (std::vector<ProcessRule>{nameRule("ls", "ls")}));
    EXPECT_EQ(filter.labelRules()->createFileRules, (std::vector<CreateFileRule>{fileRule}));
    EXPECT_EQ(capture.messages("process-filter"),
              (std::vector<std::string>{"loadRules: validating 3 process rules and 1 create-file rules",
                                        "loadRules: Ignoring 2 invalid rules: Tool:broken, <untagged>",
                                        "loadRules: After validation, loading 1 process rules and 1 create-file "
                                        "rules"}));

    // A new load replaces the rules whole; labels already given stay.
    const auto record = lsRecord();
    filter.applyLabels(*record);
    filter.loadRules({}, {});
    EXPECT_TRUE(filter.labelRules()->processRules.empty());
    EXPECT_EQ(record->matchingLabels.size(), 1u);
}

TEST_F(ProcessFilterTest, ResolutionOrder) {
    const auto filtering = nameRule("f", "a", {.filter = true});
    const auto filtering2 = nameRule("f2", "a", {.filter = true});
    const auto bypassing = nameRule("b", "a", {.bypassFilter = true});
    const auto both = nameRule("both", "a", {.filter = true, .bypassFilter = true});
    const auto neutral = nameRule("n", "a");
    using Resolution = RuleFilterResolution<ProcessRule>;

    EXPECT_EQ(ProcessFilter::filterResolution(std::unordered_set<ProcessRule>{}), Resolution::noOpinion());
    EXPECT_EQ(ProcessFilter::filterResolution({neutral}), Resolution::noOpinion());
    EXPECT_EQ(ProcessFilter::filterResolution({filtering, bypassing, neutral}), Resolution::bypassFilter(bypassing));
    EXPECT_EQ(ProcessFilter::filterResolution({both}), Resolution::bypassFilter(both));
    const auto filtered = ProcessFilter::filterResolution({filtering, neutral, filtering2});
    EXPECT_EQ(filtered.kind(), Resolution::Case::filter);
    EXPECT_THAT(filtered.rules(), UnorderedElementsAre(filtering, filtering2));

    // Create-file rules resolve in list order.
    auto fileRule = [](const std::string& tag, common::EDRLabel::Metadata metadata) {
        CreateFileRule::Criteria::File file;
        file.name = fixedValues({tag});
        return CreateFileRule(std::move(metadata), CreateFileRule::Criteria{file, std::nullopt}, {});
    };
    const auto fileFilter = fileRule("x", metadataFor("x", {.filter = true}));
    const auto fileFilter2 = fileRule("y", metadataFor("y", {.filter = true}));
    const auto fileBypass = fileRule("z", metadataFor("z", {.bypassFilter = true}));
    const auto fileBypass2 = fileRule("w", metadataFor("w", {.bypassFilter = true}));
    EXPECT_EQ(ProcessFilter::filterResolution(std::vector<CreateFileRule>{fileFilter, fileBypass2, fileBypass}),
              RuleFilterResolution<CreateFileRule>::bypassFilter(fileBypass2));
    EXPECT_EQ(ProcessFilter::filterResolution(std::vector<CreateFileRule>{fileFilter2, fileFilter}),
              RuleFilterResolution<CreateFileRule>::filter({fileFilter2, fileFilter}));
    EXPECT_EQ(ProcessFilter::filterResolution(std::vector<CreateFileRule>{}),
              RuleFilterResolution<CreateFileRule>::noOpinion());
}

TEST_F(ProcessFilterTest, ExclusionAndTagTexts) {
    const auto record = lsRecord();
    EXPECT_FALSE(isExcluded(*record));
    record->matchingLabels.insert(nameRule("quiet", "ls", {.filter = true}));
    EXPECT_TRUE(isExcluded(*record));
    EXPECT_EQ(tagList(*record), "Tool: quiet");
    record->matchingLabels.insert(nameRule("loud", "ls", {.bypassFilter = true}));
    EXPECT_FALSE(isExcluded(*record));
    record->isForkedChild = true;
    EXPECT_TRUE(isExcluded(*record));

    EXPECT_EQ(tagDescription(nameRule("", "ls")), "<untagged>");
    EXPECT_EQ(tagDescription(nameRule("Name", "ls")), "Tool:Name");
}

TEST_F(ProcessFilterTest, CreateFileRulesSelectByPathNameExtensionAndAncestry) {
    ProcessFilter filter;
    auto fileRule = [](const std::string& tag, CreateFileRule::Criteria::File file,
                       std::optional<ProcessAncestryCriteria> ancestry = std::nullopt) {
        return CreateFileRule(metadataFor(tag, {}), CreateFileRule::Criteria{std::move(file), std::move(ancestry)}, {});
    };
    CreateFileRule::Criteria::File byName;
    byName.name = fixedValues({"a.tar.gz"});
    CreateFileRule::Criteria::File gz;
    gz.extension = fixedValues({"gz"});
    CreateFileRule::Criteria::File tar;
    tar.extension = fixedValues({"tar"});
    CreateFileRule::Criteria::File underTmp;
    underTmp.path = regexValues({"^/tmp/"});
    ProcessCriteria isLs;
    isLs.name = fixedValues({"ls"});
    ProcessCriteria isZsh;
    isZsh.name = fixedValues({"zsh"});

    filter.loadRules(
        {}, {fileRule("name", byName), fileRule("tar", tar), fileRule("gz", gz),
             fileRule("tmp by ls", underTmp, ProcessAncestryCriteria{std::nullopt, std::nullopt, isLs}),
             fileRule("tmp by zsh child", underTmp, ProcessAncestryCriteria{std::nullopt, isZsh, std::nullopt})});
    ASSERT_EQ(filter.labelRules()->createFileRules.size(), 5u);

    const auto ls = lsRecord();
    auto tags = [&](std::string_view path) {
        std::vector<std::string> out;
        for (const auto& rule : filter.matchingCreateFileRules(path, *ls)) out.push_back(tagDescription(rule));
        return out;
    };
    EXPECT_THAT(tags("/tmp/a.tar.gz"), ElementsAre("Tool:name", "Tool:gz", "Tool:tmp by ls"));
    EXPECT_THAT(tags("/var/a.tar"), ElementsAre("Tool:tar"));
    EXPECT_THAT(tags("/var/noextension"), ElementsAre());
}

TEST_F(ProcessFilterTest, PropagatingLabelsPassToChildrenWithTheirLogLine) {
    const auto parent = recordAt("/bin/zsh", 50, 2);
    const auto propagating = nameRule("shell", "zsh", {.propagate = true});
    parent->matchingLabels = {propagating, nameRule("local", "zsh")};
    const auto child = recordAt("/bin/ls", 51, 3);

    testing::LogCapture capture;
    child->setParent(parent);
    EXPECT_EQ(child->matchingLabels, (std::unordered_set<ProcessRule>{propagating}));
    const auto lines = capture.messages("process-record");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("ProcessRecord " + child->auditToken.description() + " ls (" + child->idString() +
                                    ") was assigned parent " + parent->auditToken.description() + ", zsh (" +
                                    parent->idString() + "), tags now Tool: shell excl=false, parent tags were "));
    EXPECT_THAT(lines[0], HasSubstr(", label count now 1"));
}

// The rules are swapped whole while another thread labels records: every pass sees one store.
TEST_F(ProcessFilterTest, ReadersSeeTheOldRulesOrTheNewNeverAMix) {
    ProcessFilter filter;
    std::vector<ProcessRule> first;
    std::vector<ProcessRule> second;
    for (int i = 0; i < 8; ++i) {
        first.push_back(nameRule("first " + std::to_string(i), "ls"));
        second.push_back(nameRule("second " + std::to_string(i), "ls"));
    }
    second.pop_back();  // seven rules: a mixed pass would show a count of neither store

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            filter.loadRules(i % 2 == 0 ? second : first, {});
            swaps.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int passes = 0;
    while ((passes < 200 || swaps.load() < 20) && std::chrono::steady_clock::now() < deadline) {
        const auto record = lsRecord();
        filter.applyLabels(*record);
        const auto count = record->matchingLabels.size();
        ASSERT_TRUE(count == 0 || count == 7 || count == 8) << count;
        ++passes;
    }
    done = true;
    writer.join();
}

// Rules decided by fixed texts are found through tables: the labels must be those, and in the
// order, that testing every rule in turn gives. Random rules over a small vocabulary (canonically
// equivalent spellings, a text whose NFC form is ASCII, patterns, negations, ancestors, several
// criteria) meet random records with ancestors.
TEST_F(ProcessFilterTest, IndexedLabellingEqualsTestingEveryRuleInOrder) {
    const std::vector<std::string> texts = {"ls",        "zsh",        "bash",    "K",        "\u212A",
                                            "caf\u00e9", "cafe\u0301", "/bin/ls", "/bin/zsh", "com.apple.ls",
                                            "TEAM1",     "ls -l /tmp", "",        "\xff",     "Software Signing"};
    const std::vector<std::string> patterns = {"^/bin/", "sh$", "-l", "caf"};
    std::mt19937 random(4242);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    auto criterion = [&]() {
        TextCriterion made{random() % 6 == 0, {}};
        const int values = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < values; ++i) {
            made.allowedValues.push_back(random() % 4 == 0 ? StringMatcher::regex(pick(patterns))
                                                           : StringMatcher::fixed(pick(texts)));
        }
        return made;
    };
    auto criteria = [&]() {
        ProcessCriteria made;
        const int fields = 1 + static_cast<int>(random() % 2);
        for (int i = 0; i < fields; ++i) {
            switch (random() % 8) {
                case 0:
                    made.name = criterion();
                    break;
                case 1:
                    made.executable = criterion();
                    break;
                case 2:
                    made.signingID = criterion();
                    break;
                case 3:
                    made.subjectName = criterion();
                    break;
                case 4:
                    made.processGroupIDPath = criterion();
                    break;
                case 5:
                    made.teamID = criterion();
                    break;
                case 6:
                    made.commandLine = criterion();
                    break;
                default:
                    made.isPlatformBinary = random() % 2 == 0;
            }
        }
        return made;
    };
    std::vector<ProcessRule> rules;
    for (int i = 0; i < 300; ++i) {
        ProcessAncestryCriteria ancestry;
        const auto where = random() % 8;
        if (where < 5 || where == 7) ancestry.process = criteria();
        if (where == 5 || where == 7) ancestry.parent = criteria();
        if (where == 6) ancestry.grandparent = criteria();
        rules.push_back(processRule("rule " + std::to_string(i), ancestry));
    }
    ProcessFilter filter;
    filter.loadRules(rules, {});
    const auto loaded = filter.labelRules()->processRules;

    auto record = [&](pid_t pid) {
        auto made = recordAt(random() % 5 == 0 ? pick(texts) : "/bin/" + pick(texts), pid);
        made->arguments = {pick(texts), pick(texts)};
        if (random() % 2) made->signingID = pick(texts);
        if (random() % 3) made->subjectName = pick(texts);
        if (random() % 3) made->groupLeaderPath = pick(texts);
        if (random() % 2) made->teamID = pick(texts);
        made->isPlatformBinary = random() % 2 == 0;
        return made;
    };
    for (int i = 0; i < 400; ++i) {
        auto subject = record(1000 + i);
        if (random() % 4 != 0) {
            auto parent = record(2000 + i);
            if (random() % 2) parent->setParent(record(3000 + i));
            subject->setParent(parent);
        }
        std::vector<ProcessRule> reference;
        for (const auto& rule : loaded) {
            if (matches(rule.criteria(), *subject)) reference.push_back(rule);
        }
        std::unordered_set<ProcessRule> expected;
        for (const auto& rule : reference) expected.insert(rule);
        filter.applyLabels(*subject);
        const std::vector<ProcessRule> labelled(subject->matchingLabels.begin(), subject->matchingLabels.end());
        ASSERT_EQ(labelled, std::vector<ProcessRule>(expected.begin(), expected.end())) << "record " << i;
    }
}

}  // namespace
}  // namespace tarvelon::sysext
