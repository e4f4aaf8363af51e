#include "app/registration/agent_config_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using Result = AgentConfigCheckResult;

constexpr const char* kConfigFile = "/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist";

fnd::Value agentConfig(fnd::Value agentID, std::optional<fnd::Value> externalApps = std::nullopt) {
    fnd::Value plist = fnd::Value::object();
    plist.set("AccountKey", fnd::Value("account"));
    plist.set("AgentID", std::move(agentID));
    if (externalApps) plist.set("ExternalApps", std::move(*externalApps));
    return plist;
}

fnd::Value texts(std::vector<std::string> items) {
    fnd::Value::Array array;
    for (auto& item : items) array.emplace_back(std::move(item));
    return fnd::Value(std::move(array));
}

// The checker on a hand-moved clock and hand-set attributes; the content is the real file.
class AgentConfigCheckerTest : public ::testing::Test {
protected:
    AgentConfigCheckerTest()
        : checker([this] { return now; },
                  [this](const std::string& path) -> std::optional<AgentConfigChecker::FileAttributes> {
                      EXPECT_EQ(path, root(kConfigFile));
                      return attributes;
                  }) {}

    void write(const fnd::Value& plist, fnd::PropertyListFormat format = fnd::PropertyListFormat::xml) {
        root.writeFile(kConfigFile, fnd::writePropertyList(plist, format));
    }
    // The file as created `secondsAgo` before now, modified at `modified`.
    void createdAgo(double secondsAgo, double modified = 1) {
        attributes = AgentConfigChecker::FileAttributes{fnd::Date{modified},
                                                        fnd::Date{now.timeIntervalSinceReferenceDate - secondsAgo}};
    }

    testing::TempRoot root;
    fnd::Date now{800000000};
    std::optional<AgentConfigChecker::FileAttributes> attributes;
    AgentConfigChecker checker;
};

TEST_F(AgentConfigCheckerTest, ClassifiesTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;         // none: no file
        std::optional<double> createdSecondsAgo;  // none: no creation date
        Result expected;
    };
    const auto plist = [](const fnd::Value& value, fnd::PropertyListFormat format = fnd::PropertyListFormat::xml) {
        return std::optional<std::string>(fnd::writePropertyList(value, format));
    };
    const std::vector<Case> cases = {
        {"registered, binary", plist(agentConfig(42, texts({"a", "b"})), fnd::PropertyListFormat::binary), 500,
         Result::success({42, std::vector<std::string>{"a", "b"}})},
        {"registered, negative id", plist(agentConfig(-7)), 500, Result::success({-7, std::nullopt})},
        {"external apps as a dictionary", plist(agentConfig(42, fnd::Value::object())), 500,
         Result::success({42, std::nullopt})},
        {"external apps holding a number", plist(agentConfig(42, fnd::Value(fnd::Value::Array{fnd::Value(1)}))), 500,
         Result::success({42, std::nullopt})},
        {"id 0, 30 s old", plist(agentConfig(0)), 30, Result::initializing()},
        {"id 0, 119.9 s old", plist(agentConfig(0)), 119.9, Result::initializing()},
        {"id 0, created in the future", plist(agentConfig(0)), -30, Result::initializing()},
        {"id 0, exactly 120 s old", plist(agentConfig(0)), 120, Result::failure(AgentConfigCheckError::invalid)},
        {"id 0, 121 s old", plist(agentConfig(0)), 121, Result::failure(AgentConfigCheckError::invalid)},
        {"id 0, no creation date", plist(agentConfig(0)), std::nullopt,
         Result::failure(AgentConfigCheckError::invalid)},
        {"id as text", plist(agentConfig("42", texts({"a"}))), 500,
         Result::failure(AgentConfigCheckError::keyNotFound)},
        {"id as a boolean", plist(agentConfig(true)), 500, Result::failure(AgentConfigCheckError::keyNotFound)},
        {"no id", plist(fnd::Value::object()), 500, Result::failure(AgentConfigCheckError::keyNotFound)},
        {"array at the top", plist(texts({"AgentID"})), 500, Result::failure(AgentConfigCheckError::invalidPlist)},
        {"empty file", std::string(), 500, Result::failure(AgentConfigCheckError::invalidPlist)},
        {"malformed", std::string("<plist><dict><key>AgentID</key>"), 500,
         Result::failure(AgentConfigCheckError::invalidPlist)},
        {"no file", std::nullopt, 500, Result::failure(AgentConfigCheckError::fileNotFound)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root(kConfigFile));
        if (c.bytes) root.writeFile(kConfigFile, *c.bytes);
        if (c.createdSecondsAgo) {
            createdAgo(*c.createdSecondsAgo);
        } else {
            attributes = AgentConfigChecker::FileAttributes{fnd::Date{1}, std::nullopt};
        }
        EXPECT_EQ(AgentConfigChecker([this] { return now; }, [this](const std::string&) { return attributes; }).check(),
                  c.expected);
    }
}

TEST_F(AgentConfigCheckerTest, AnythingButARegularFileIsAnInvalidFile) {
    root.makeDirectory(kConfigFile);
    EXPECT_EQ(checker.check(), Result::failure(AgentConfigCheckError::invalidFile));
    fnd::removeItem(root(kConfigFile));
    // A FIFO must neither block the check nor be read.
    ASSERT_EQ(::mkfifo(root(kConfigFile).c_str(), 0644), 0);
    EXPECT_EQ(checker.check(), Result::failure(AgentConfigCheckError::invalidFile));
}

TEST_F(AgentConfigCheckerTest, ReusesASuccessUntilTheModificationDateChanges) {
    write(agentConfig(42));
    createdAgo(500, 10);
    EXPECT_EQ(checker.check(), Result::success({42, std::nullopt}));
    EXPECT_EQ(checker.lastModificationTime(), fnd::Date{10});

    // Garbage under the same date is not read.
    root.writeFile(kConfigFile, "garbage");
    EXPECT_EQ(checker.check(), Result::success({42, std::nullopt}));

    createdAgo(500, 11);  // touched
    EXPECT_EQ(checker.check(), Result::failure(AgentConfigCheckError::invalidPlist));
    // Failures are never reused.
    write(agentConfig(43));
    EXPECT_EQ(checker.check(), Result::success({43, std::nullopt}));

    // Attributes that cannot be read, or hold no date, mean reading again.
    write(agentConfig(44));
    attributes = std::nullopt;
    EXPECT_EQ(checker.check(), Result::success({44, std::nullopt}));
    EXPECT_EQ(checker.lastModificationTime(), std::nullopt);
    attributes = AgentConfigChecker::FileAttributes{std::nullopt, std::nullopt};
    write(agentConfig(45));
    EXPECT_EQ(checker.check(), Result::success({45, std::nullopt}));
    write(agentConfig(46));
    EXPECT_EQ(checker.check(), Result::success({46, std::nullopt}));
}

TEST_F(AgentConfigCheckerTest, ARegisteredFileAfterAMissingOneIsSeenAtOnce) {
    EXPECT_EQ(checker.check(), Result::failure(AgentConfigCheckError::fileNotFound));
    write(agentConfig(0));
    createdAgo(5);
    EXPECT_EQ(checker.check(), Result::initializing());
    write(agentConfig(42, texts({"x"})));
    EXPECT_EQ(checker.check(), Result::success({42, std::vector<std::string>{"x"}}));
}

TEST(AgentConfigCheckerFileTest, ReadsTheRealFilesDates) {
    testing::TempRoot root;
    EXPECT_EQ(AgentConfigChecker::configPath(), root(kConfigFile));
    EXPECT_EQ(AgentConfigChecker::fileAttributes(AgentConfigChecker::configPath()), std::nullopt);
    root.writeFile(kConfigFile, fnd::writePropertyList(agentConfig(42)));
    const auto attributes = AgentConfigChecker::fileAttributes(AgentConfigChecker::configPath());
    ASSERT_TRUE(attributes);
    ASSERT_TRUE(attributes->modificationDate);
    EXPECT_NEAR(attributes->modificationDate->timeIntervalSinceReferenceDate,
                fnd::Date::now().timeIntervalSinceReferenceDate, 600);
    AgentConfigChecker checker;
    EXPECT_EQ(checker.check(), Result::success({42, std::nullopt}));
}

TEST(AgentConfigCheckCodingTest, RoundTripsInTheOneKeyForm) {
    const std::vector<std::pair<Result, std::string>> cases = {
        {Result::success({42, std::nullopt}), R"({"success":{"_0":{"agentID":42}}})"},
        {Result::success({7, std::vector<std::string>{"a"}}),
         R"({"success":{"_0":{"agentID":7,"externalApps":["a"]}}})"},
        {Result::failure(AgentConfigCheckError::fileNotFound), R"({"failure":{"_0":{"fileNotFound":{}}}})"},
        {Result::failure(AgentConfigCheckError::keyNotFound), R"({"failure":{"_0":{"keyNotFound":{}}}})"},
        {Result::initializing(), R"({"initializing":{}})"},
    };
    for (const auto& [result, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(fnd::encodeJSON(result), json);
        EXPECT_EQ(fnd::decodeJSON<Result>(json), result);
        EXPECT_EQ(fnd::decodePropertyList<Result>(fnd::encodePropertyList(result)), result);
    }
    // Keys that name no case are disregarded; the content of a case without payload is not looked at.
    EXPECT_EQ(fnd::decodeJSON<Result>(R"({"other":1,"initializing":{"x":1}})"), Result::initializing());
}

TEST(AgentConfigCheckCodingTest, RefusesAnythingButExactlyOneCaseKey) {
    for (const char* json : {R"({"success":{"_0":{"agentID":1}},"failure":{"_0":{"invalid":{}}}})", R"({})",
                             R"({"failure":{"_0":{}}})", R"({"failure":{"_0":{"invalid":{},"invalidFile":{}}}})"}) {
        SCOPED_TRACE(json);
        try {
            fnd::decodeJSON<Result>(json);
            ADD_FAILURE() << "decoded";
        } catch (const fnd::DecodingError& error) {
            EXPECT_EQ(error.kind(), fnd::DecodingError::Kind::typeMismatch);
            EXPECT_EQ(error.debugDescription(), fnd::kInvalidNumberOfKeys);
        }
    }
    // A payload that is no keyed container, or lacks its "_0", fails too.
    EXPECT_THROW(fnd::decodeJSON<Result>(R"({"initializing":[]})"), fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<Result>(R"({"success":{}})"), fnd::DecodingError);
}

}  // namespace
}  // namespace tarvelon::app
