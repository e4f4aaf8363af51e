#include "velmora/sync_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
using Kind = fnd::DecodingError::Kind;
using Settings = common::EDRConfig::Settings;
using ::testing::ElementsAre;
using testing::ThrowsDecodingError;

TEST(SyncRequestTest, IsFilledFromTheConfiguration) {
    const std::vector<Upload> uploads{{12, 345, "abc+/=", true}};
    struct Row {
        const char* name;
        std::optional<common::EDRConfig> config;
        std::vector<Upload> uploads;
        std::string json;
    };
    const Row rows[] = {
        {"no configuration", std::nullopt, {}, R"({"agent_version":"1.2","uploads":[],"label_configs":{}})"},
        {"with default rules", common::EDRConfig(std::nullopt, "v9", {{"default_rules", "h1"}, {"extra", "h2"}}),
         uploads,
         R"({"agent_version":"1.2","config":"v9","uploads":[{"events":12,"size":345,"signature":"abc+\/=","compressed":true}],)"
         R"("label_config":"h1","label_configs":{"default_rules":"h1","extra":"h2"}})"},
        {"without default rules",
         common::EDRConfig(std::nullopt, "v9", {{"extra", "h2"}}),
         {},
         R"({"agent_version":"1.2","config":"v9","uploads":[],"label_configs":{"extra":"h2"}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fnd::encodeJSON(SyncRequest("1.2", row.config, row.uploads)), row.json);
    }
}

class SyncResponseTest : public ::testing::Test {
protected:
    testing::LogCapture capture;
};

TEST_F(SyncResponseTest, DecodesEveryMember) {
    const auto response = fnd::decodeJSON<SyncResponse>(R"({
        "time": -9223372036854775808, "additional_fields": {"account_id": 4, "org_id": null},
        "presigned_urls": ["https://s.example/a?sig=1", "not a url"], "label_key": "k", "label_url": null,
        "label_hash": "h", "label_configs": {"a": {}, "b": {"label_hash": "x", "label_url": "https://a/b.zip"}},
        "override_version": "7", "upload_context": "ctx", "unknown": [1]})");
    EXPECT_EQ(response.time, INT64_MIN);
    EXPECT_EQ(response.additionalFields, (AdditionalFields{4, std::nullopt}));
    ASSERT_EQ(response.presignedURLs().size(), 1u);
    EXPECT_EQ(response.presignedURLs()[0].absoluteString(), "https://s.example/a?sig=1");
    EXPECT_EQ(response.labelEncryptionKey, "k");
    EXPECT_EQ(response.labelURLString, std::nullopt);
    EXPECT_EQ(response.labelConfigHash, "h");
    EXPECT_EQ(response.multiLabelConfigs->at("a"), LabelRuleset{});
    EXPECT_EQ(response.multiLabelConfigs->at("b"), (LabelRuleset{"x", "https://a/b.zip"}));
    EXPECT_EQ(response.overrideConfig, std::nullopt);
    EXPECT_EQ(response.overrideVersion, "7");
    EXPECT_EQ(response.uploadContext, "ctx");
    EXPECT_TRUE(fnd::decodeJSON<SyncResponse>(R"({"time": 1})").presignedURLs().empty());
}

TEST_F(SyncResponseTest, BadMembersFailTheWholeReply) {
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "[";
    const std::pair<std::string, Kind> rows[] = {
        {R"({})", Kind::keyNotFound},
        {R"({"time": null})", Kind::valueNotFound},
        {R"({"time": "5"})", Kind::typeMismatch},
        {R"({"time": 9223372036854775808})", Kind::dataCorrupted},
        {R"({"time": 1.5})", Kind::dataCorrupted},
        {R"({"time": 1, "presigned_urls": "https://a"})", Kind::typeMismatch},
        {R"({"time": 1, "presigned_urls": [1]})", Kind::typeMismatch},
        {R"({"time": 1, "label_configs": {"a": {"label_hash": 5}}})", Kind::typeMismatch},
        {R"({"time": 1, "additional_fields": {"account_id": "4"}})", Kind::typeMismatch},
        {R"({"time": 1, "upload_context": false})", Kind::typeMismatch},
        {R"({"time": 1, "override_config": 5})", Kind::typeMismatch},
        {R"({"time": 1, "override_config": [{"Config": {}}]})", Kind::typeMismatch},
        {R"({"time": 1)", Kind::dataCorrupted},
        {R"({"time": 1, "x": )" + deep, Kind::dataCorrupted},
    };
    for (const auto& [json, kind] : rows) {
        SCOPED_TRACE(json.substr(0, 80));
        EXPECT_THAT([&json = json] { fnd::decodeJSON<SyncResponse>(json); }, ThrowsDecodingError(kind));
    }
}

TEST_F(SyncResponseTest, OverrideShapes) {
    Settings custom;
    custom.beaconInterval = 30;
    custom.siemMinimumLogLevel = "info";
    struct Row {
        const char* name;
        std::string value;
        std::optional<Settings> settings;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> objectLines{"Parsing config as JSON object", "Successfully parsed config!"};
    const std::vector<std::string> stringLines{"Parsing config as JSON object", "Parsing config as string",
                                               "Successfully parsed config!"};
    const Row rows[] = {
        {"object", R"({"Config": {"BeaconInterval": 30, "siem_minimum_log_level": "info"}})", custom, objectLines},
        {"object in a string", R"("{\"Config\": {\"BeaconInterval\": 30, \"siem_minimum_log_level\": \"info\"}}")",
         custom, stringLines},
        {"empty object", "{}", std::nullopt, objectLines},
        {"null Config", R"({"Config": null, "other": 1})", std::nullopt, objectLines},
        {"the two characters {}", R"("{}")", Settings{}, stringLines},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture rowCapture;
        const auto response = fnd::decodeJSON<SyncResponse>(R"({"time": 1, "override_config": )" + row.value + "}");
        ASSERT_TRUE(response.overrideConfig.has_value());
        EXPECT_EQ(response.overrideConfig->settings, row.settings);
        EXPECT_EQ(rowCapture.messages("sync-response"), row.lines);
    }
}

TEST_F(SyncResponseTest, OverrideStringsThatAreNotAConfigurationFail) {
    const std::pair<std::string, std::string> unreadable[] = {
        {R"("not json")", "not json"},
        {R"("{ }")", "{ }"},
        {R"("{\"other\": {}}")", R"({"other": {}})"},
        {R"("{\"Config\": 5}")", R"({"Config": 5})"},
        {R"("{\"Config\": \"x\"}")", R"({"Config": "x"})"},
        {R"("[1]")", "[1]"},
        {R"("5")", "5"},
    };
    for (const auto& [json, raw] : unreadable) {
        SCOPED_TRACE(json);
        const auto decode = [&json = json] {
            fnd::decodeJSON<SyncResponse>(R"({"time": 1, "override_config": )" + json + "}");
        };
        EXPECT_THAT(decode, testing::ThrowsErrorCase(SyncResponse::Errors::unableToReadConfig));
        EXPECT_THAT(decode, ::testing::Throws<SyncResponseError>(
                                ::testing::AllOf(::testing::Property(&SyncResponseError::rawConfig, raw),
                                                 ::testing::Property(&SyncResponseError::localizedDescription,
                                                                     "The operation couldn’t be completed. "
                                                                     "(Velmora.SyncResponse.Errors error 0.)"))));
    }
    // A "Config" that is an array, or settings of the wrong type, fail with the settings' own error.
    EXPECT_THAT([] { fnd::decodeJSON<SyncResponse>(R"({"time": 1, "override_config": "{\"Config\": [1]}"})"); },
                ThrowsDecodingError(Kind::typeMismatch));
    EXPECT_THAT(
        [] {
            fnd::decodeJSON<SyncResponse>(
                R"({"time": 1, "override_config": "{\"Config\": {\"BeaconInterval\": \"x\"}}"})");
        },
        ThrowsDecodingError(Kind::typeMismatch));
}

}  // namespace
}  // namespace tarvelon::velmora
