#include "installer_pane/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::installer_pane {
namespace {

namespace fnd = platform::foundation;

class AgentConfigTest : public ::testing::Test {
protected:
    void SetUp() override { root_.makeDirectory("/tmp"); }
    std::string filePath() const { return root_("/tmp/vagent.yaml"); }

    testing::TempRoot root_;
};

AgentConfig makeConfig(std::string accountKey, std::string organizationKey, std::string tags) {
    AgentConfig config;
    config.accountKey = std::move(accountKey);
    config.organizationKey = std::move(organizationKey);
    config.tags = std::move(tags);
    return config;
}

TEST_F(AgentConfigTest, WritesTheFourLinesExactly) {
    struct Case {
        std::string tags;
        std::string tagsLine;
    };
    for (const Case& c : {Case{"web, prod", "tags: web, prod\n"}, Case{"", "tags: \n"},
                          Case{"  spaced tags  ", "tags:   spaced tags  \n"}, Case{"café: ü", "tags: café: ü\n"}}) {
        SCOPED_TRACE(c.tags);
        const AgentConfig config = makeConfig("0123456789abcdef0123456789abcdef", "Acme Corp", c.tags);
        ASSERT_EQ(config.writeConfigToFileWithError(), std::nullopt);
        EXPECT_EQ(fnd::readFile(filePath()),
                  "account_key: 0123456789abcdef0123456789abcdef\norganization_key: Acme Corp\n" + c.tagsLine +
                      "launch_wizard: 1\n");
    }
}

TEST_F(AgentConfigTest, ReplacesTheWholeFileOwnerOnlyAndLeavesNoTemporary) {
    root_.writeFile("/tmp/vagent.yaml", std::string(4096, 'x'));
    ::chmod(filePath().c_str(), 0666);
    ASSERT_EQ(makeConfig("k", "o", "t").writeConfigToFileWithError(), std::nullopt);
    EXPECT_EQ(fnd::readFile(filePath()), "account_key: k\norganization_key: o\ntags: t\nlaunch_wizard: 1\n");
    struct stat st {};
    ASSERT_EQ(::lstat(filePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fnd::listDirectory(root_("/tmp")), std::vector<std::string>{"vagent.yaml"});
}

TEST_F(AgentConfigTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    const std::string target = root_.writeFile("/elsewhere/target", "untouched");
    ASSERT_EQ(::symlink(target.c_str(), filePath().c_str()), 0);
    ASSERT_EQ(makeConfig("k", "o", "").writeConfigToFileWithError(), std::nullopt);
    EXPECT_EQ(fnd::readFile(target), "untouched");
    struct stat st {};
    ASSERT_EQ(::lstat(filePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Values holding line breaks or other control characters read back as exactly the text, and add
// no key of their own.
TEST_F(AgentConfigTest, ControlCharactersReadBackExactlyWithoutAddingKeys) {
    const std::vector<std::string> values = {
        "x\nlaunch_wizard: 0",
        "a\r\nextra_key: 1",
        "tab\there",
        std::string("nul\0byte", 8),
        "esc\x1b[31m bell\a del\x7f",
        "quote \" and \\ backslash\nsecond line",
        "next\xc2\x85line and \xc2\x9f",
        "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
        "\n",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value));
        ASSERT_EQ(makeConfig(value, value, value).writeConfigToFileWithError(), std::nullopt);
        const std::string text = fnd::readFile(filePath());
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
        const YAML::Node document = YAML::Load(text);
        ASSERT_TRUE(document.IsMap());
        EXPECT_EQ(document.size(), 4u);
        for (const char* key : {"account_key", "organization_key", "tags"}) {
            EXPECT_EQ(document[key].as<std::string>(), value) << key;
        }
        EXPECT_EQ(document["launch_wizard"].as<int>(), 1);
    }
}

TEST(AnswerFileValueTest, OnlyControlCharactersChangeHowAValueIsWritten) {
    EXPECT_EQ(answerFileValue("plain \"quoted\" \\ # & * : text"), "plain \"quoted\" \\ # & * : text");
    EXPECT_EQ(answerFileValue("  "), "  ");
    EXPECT_EQ(answerFileValue("\ttabs\tstay\t"), "\ttabs\tstay\t");
    EXPECT_EQ(answerFileValue("tab\tand\rreturn"), "\"tab\\tand\\rreturn\"");
    EXPECT_EQ(answerFileValue("a\"\n\\"), "\"a\\\"\\n\\\\\"");
    EXPECT_EQ(answerFileValue("\x01"), "\"\\x01\"");
}

TEST_F(AgentConfigTest, AFailedWriteReportsItsReasonAndKeepsTheOldFile) {
    // A folder where the file belongs cannot be replaced by a file.
    root_.makeDirectory("/tmp/vagent.yaml");
    auto error = makeConfig("k", "o", "t").writeConfigToFileWithError();
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->localizedFailureReason.empty());
    EXPECT_TRUE(fnd::isDirectory(filePath()));
    EXPECT_EQ(fnd::listDirectory(root_("/tmp")), std::vector<std::string>{"vagent.yaml"});

    fnd::removeItem(root_("/tmp"));
    error = makeConfig("k", "o", "t").writeConfigToFileWithError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(error->localizedFailureReason, "No such file or directory");
}

TEST_F(AgentConfigTest, ValidatesTheFileWhenAbsentOrWritable) {
    EXPECT_TRUE(AgentConfig::validateConfigFile());
    root_.writeFile("/tmp/vagent.yaml", "old");
    EXPECT_TRUE(AgentConfig::validateConfigFile());
    if (::geteuid() != 0) {  // root may write any file; the executable's tests cover another user
        ::chmod(filePath().c_str(), 0444);
        EXPECT_FALSE(AgentConfig::validateConfigFile());
    }
}

TEST(AgentConfigSharedTest, IsOneInstanceStartingEmpty) {
    AgentConfig& shared = AgentConfig::sharedConfig();
    EXPECT_EQ(&shared, &AgentConfig::sharedConfig());
    const AgentConfig fresh;
    EXPECT_EQ(fresh.accountKey, "");
    EXPECT_EQ(fresh.organizationKey, "");
    EXPECT_EQ(fresh.tags, "");
}

}  // namespace
}  // namespace tarvelon::installer_pane
