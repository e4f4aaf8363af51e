#include "vlib/registerconfig/registerconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/file/test_log.h"

namespace tarvelon::vlib::registerconfig {
namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;
using tarvelon::testing::FailsWith;
using ::testing::HasSubstr;

// Runs in the agent directory of a test root, as launchd starts the services there.
class EnrolmentFile : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = ::get_current_dir_name();
        ASSERT_EQ(::chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(previous_), 0);
        std::free(previous_);
    }
    void write(const std::vector<std::pair<std::string, fnd::Value>>& keys) {
        fnd::Value tree = fnd::Value::object();
        for (const auto& [key, value] : keys) tree.set(key, value);
        fnd::writeFile(dir + "/AgentConfig.plist", fnd::writePropertyList(tree, fnd::PropertyListFormat::xml));
    }

    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");

private:
    char* previous_ = nullptr;
};

TEST_F(EnrolmentFile, RegisteredOnlyWithAnIdAndAKey) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, fnd::Value>> keys;
        bool registered;
    };
    const std::vector<Row> rows = {
        {"no id", {{"APIKey", fnd::Value("k")}}, false},
        {"empty key", {{"AgentID", fnd::Value(4)}, {"APIKey", fnd::Value("")}}, false},
        {"id 0", {{"AgentID", fnd::Value(0)}, {"APIKey", fnd::Value("k")}}, false},
        {"both, no URL", {{"AgentID", fnd::Value(4)}, {"APIKey", fnd::Value("k")}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write(row.keys);
        AgentConfig config;
        ASSERT_TRUE(Load(config));
        EXPECT_EQ(config.IsRegistered(), row.registered);
    }
}

TEST_F(EnrolmentFile, ReadsItsFieldsAndIgnoresTheRest) {
    write({{"AgentID", fnd::Value(4294967295u)},
           {"APIKey", fnd::Value("key")},
           {"APIUrl", fnd::Value("https://portal.example/api/v1")},
           {"DisableWatchdog", fnd::Value(true)},
           {"Debug", fnd::Value(1)},
           {"Tags", fnd::Value(fnd::Value::Array{fnd::Value(1)})}});
    AgentConfig config;
    ASSERT_TRUE(Load(config));
    EXPECT_EQ(config.AgentId, 4294967295u);
    EXPECT_EQ(config.ApiKey, "key");
    EXPECT_EQ(config.ApiUrl, "https://portal.example/api/v1");
    EXPECT_TRUE(config.DisableWatchdog);
    // The process-wide switch decides, and it starts off.
    EXPECT_FALSE(config.Debug);
    SetDebug(true);
    ASSERT_TRUE(Load(config));
    EXPECT_TRUE(config.Debug);
    SetDebug(false);
}

TEST_F(EnrolmentFile, FailuresKeepEarlierValues) {
    write({{"AgentID", fnd::Value(4)}, {"APIKey", fnd::Value("FirstSecretKey")}});
    AgentConfig config;
    ASSERT_TRUE(Load(config));

    const std::string good = fnd::readFile(dir + "/AgentConfig.plist");
    std::string oversized = good;
    oversized.insert(oversized.find("<key>"), "<key>Pad</key><string>" + std::string(70000, 'p') + "</string>");
    struct Row {
        const char* name;
        std::optional<std::string> bytes;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"missing", std::nullopt,
         "unable to load agent config from plist: unable to open AgentConfig.plist: no such file or directory"},
        {"cut", good.substr(0, good.size() - 20),
         "unable to load agent config from plist: unable to parse AgentConfig.plist: "},
        {"mistyped",
         "<plist><dict><key>AgentID</key><string>5</string><key>APIKey</key><string>SecondKey</string></dict></plist>",
         "unable to load agent config from plist: unable to parse AgentConfig.plist: "},
        {"oversized", oversized, "unable to load agent config from plist: unable to parse AgentConfig.plist: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (fnd::fileExists(dir + "/AgentConfig.plist")) fnd::removeItem(dir + "/AgentConfig.plist");
        if (row.bytes) fnd::writeFile(dir + "/AgentConfig.plist", *row.bytes);
        auto loaded = Load(config);
        EXPECT_THAT(loaded, FailsWith(HasSubstr(row.text)));
        EXPECT_THAT(loaded, FailsWith(::testing::Not(HasSubstr("SecondKey"))));
        EXPECT_EQ(config.AgentId, 4u);
        EXPECT_EQ(config.ApiKey, "FirstSecretKey");
    }
}

TEST_F(EnrolmentFile, TheKeyIsRedactedInLaterLines) {
    write({{"AgentID", fnd::Value(4)}, {"APIKey", fnd::Value("RegisterSecret42")}});
    testlog::CapturedLog log(tarvelon::vlib::log::Level::info);
    AgentConfig config;
    ASSERT_TRUE(Load(config));
    tarvelon::vlib::log::Infof("calling with %s", config.ApiKey);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: calling with [REDACTED]"});
}

TEST(RefreshConfig, TakesOverOnlyANewAgent) {
    struct Row {
        const char* name;
        std::optional<AgentConfig> fresh;  // none: the load fails
        std::uint32_t id;
        const char* key;
    };
    const std::vector<Row> rows = {
        {"load fails", std::nullopt, 1, "key"},
        {"no agent id", AgentConfig{0, "other", "u"}, 1, "key"},
        {"same id, new key", AgentConfig{1, "other", "u"}, 1, "key"},
        {"new id", AgentConfig{2, "new", "u"}, 2, "new"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AgentConfig held{1, "key", "u"};
        auto refreshed = RefreshConfig(held, [&row](AgentConfig& config) -> gostd::Result<void> {
            if (!row.fresh) return gostd::Unexpected(gostd::Error("unreadable"));
            config = *row.fresh;
            return {};
        });
        EXPECT_EQ(refreshed.has_value(), row.fresh.has_value());
        EXPECT_EQ(held.AgentId, row.id);
        EXPECT_EQ(held.ApiKey, row.key);
    }
}

}  // namespace
}  // namespace tarvelon::vlib::registerconfig
