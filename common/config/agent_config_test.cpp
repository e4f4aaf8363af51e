#include "common/config/agent_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using fnd::Value;

constexpr const char* kPath = "/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist";

Value enrolment() {
    Value v = Value::object();
    v.set("AccountKey", Value("acct"));
    v.set("AgentVersion", Value("1.2.3"));
    v.set("APIUrl", Value("https://portal.example/api"));
    v.set("APIKey", Value("secret"));
    v.set("AgentID", Value(123));
    v.set("OrganizationKey", Value("org"));
    v.set("Tags", Value("a,b"));
    return v;
}

Value with(Value v, const std::string& key, Value replacement) {
    Value out = Value::object();
    for (auto& [k, value] : v.asObject()) {
        if (k != key) out.set(k, value);
    }
    if (!replacement.isNull()) out.set(key, std::move(replacement));
    return out;
}

TEST(AgentConfig, ReadsBothPropertyListFormsIgnoringOtherKeys) {
    testing::TempRoot root;
    Value v = enrolment();
    for (int i = 0; i < 30; ++i) v.set("Other" + std::to_string(i), Value(i));
    for (auto format : {fnd::PropertyListFormat::binary, fnd::PropertyListFormat::xml}) {
        root.writeFile(kPath, fnd::writePropertyList(v, format));
        ASSERT_TRUE(AgentConfig::configExists());
        const AgentConfig config = AgentConfig::read();
        EXPECT_EQ(config.accountKey, "acct");
        EXPECT_EQ(config.apiURLString, "https://portal.example/api");
        EXPECT_EQ(config.agentID, 123);
        EXPECT_EQ(config.tags, "a,b");
    }
}

TEST(AgentConfig, DecodingFailures) {
    testing::TempRoot root;
    struct Case {
        const char* name;
        Value document;
        fnd::DecodingError::Kind kind;
        const char* missingKey = nullptr;
    };
    const Case cases[] = {
        {"id as a string", with(enrolment(), "AgentID", Value("123")), fnd::DecodingError::Kind::typeMismatch},
        {"apiUrl misspelt", with(with(enrolment(), "APIUrl", Value()), "apiUrl", Value("x")),
         fnd::DecodingError::Kind::keyNotFound, "APIUrl"},
        {"tags missing", with(enrolment(), "Tags", Value()), fnd::DecodingError::Kind::keyNotFound, "Tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.writeFile(kPath, fnd::writePropertyList(c.document));
        const ::testing::Matcher<const std::string&> description =
            c.missingKey ? ::testing::Matcher<const std::string&>("No value associated with key \"" +
                                                                  std::string(c.missingKey) + "\".")
                         : ::testing::_;
        EXPECT_THAT([] { AgentConfig::read(); }, testing::ThrowsDecodingError(c.kind, description));
    }
    root.writeFile(kPath, "not a property list");
    EXPECT_THROW(AgentConfig::read(), fnd::DecodingError);
}

TEST(AgentConfig, MissingFileAndDirectoryAtThePath) {
    testing::TempRoot root;
    EXPECT_FALSE(AgentConfig::configExists());
    EXPECT_THAT([] { AgentConfig::read(); }, testing::ThrowsErrorCase(AgentConfig::Errors::configDoesNotExist));
    root.makeDirectory(kPath);
    EXPECT_TRUE(AgentConfig::configExists());
    EXPECT_THAT([&] { AgentConfig::read(); },
                ::testing::Throws<fnd::FileError>(::testing::Property(&fnd::FileError::errorNumber, EISDIR)));
}

TEST(AgentConfig, UnregisteredAndUnsignedIdsDecode) {
    testing::TempRoot root;
    root.writeFile(kPath, fnd::writePropertyList(with(with(enrolment(), "AgentID", Value(0)), "APIKey", Value(""))));
    EXPECT_EQ(AgentConfig::read().agentID, 0);
    // The agent service writes the id as an unsigned 32-bit value.
    root.writeFile(kPath, fnd::writePropertyList(with(enrolment(), "AgentID", Value(4294967295u))));
    EXPECT_EQ(AgentConfig::read().agentID, 4294967295);
    AgentConfig config = AgentConfig::read();
    EXPECT_EQ(fnd::decodePropertyList<AgentConfig>(fnd::encodePropertyList(config)), config);
}

}  // namespace
}  // namespace tarvelon::common
