#include "common/config/installer_analyzer_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Config = InstallerAnalyzerConfig;
using Kind = fnd::DecodingError::Kind;

Config withThresholds(std::map<std::string, std::int64_t> thresholds) {
    Config config = Config::defaultConfig();
    config.severityThresholds = std::move(thresholds);
    return config;
}

struct Expected {
    std::int64_t score;
    const char* name;
    const char* display;
    const char* action;
};

void expectTable(const Config& config, std::initializer_list<Expected> table) {
    for (const auto& e : table) {
        EXPECT_EQ(config.severityName(e.score), e.name) << e.score;
        EXPECT_EQ(config.severity(e.score), e.display) << e.score;
        EXPECT_EQ(config.recommendedAction(e.score), e.action) << e.score;
    }
}

TEST(InstallerAnalyzerConfig, DefaultConfigHoldsTheBuiltInSettings) {
    const Config& config = Config::defaultConfig();
    const std::vector<Config::SuspiciousIndicator> indicators = {
        {"gatekeeper", 10},
        {"unidentified developer", 10},
        {"drag into terminal", 10},
        {"cracked", 9},
        {"tnt", 9},
        {"right click", 7},
        {"right-click", 7},
        {"click open", 7},
        {"choose open", 7},
        {"press open", 7},
        {"click \"open\"", 7},
        {"open anyway", 7},
        {"open", 3},
        {"click", 3},
        {"privacy", 3},
        {"security", 3},
        {"right", 2},
        {"friendly", 2},
    };
    EXPECT_EQ(config.indicators, indicators);
    EXPECT_EQ(config.suspiciousExtensions, (std::vector<std::string>{"msi", "command", "osascript", "scpt"}));
    EXPECT_EQ(config.fuzzyMatchThreshold, 0.7);
    EXPECT_EQ(config.severityThresholds,
              (std::map<std::string, std::int64_t>{{"critical", 600}, {"high", 350}, {"medium", 150}, {"low", 50}}));
    EXPECT_FALSE(config.autoEjectSettings.has_value());
    EXPECT_EQ(&config, &Config::defaultConfig());

    const std::pair<Config::MatchingTypes, Config::MatchSettings> settings[] = {
        {Config::MatchingTypes::ocr, {8, 5}},
        {Config::MatchingTypes::filename, {5, 8}},
        {Config::MatchingTypes::fuzzyMatch, {2, 15}},
        {Config::MatchingTypes::fileExtension, {2, 15}},
    };
    for (const auto& [type, expected] : settings) EXPECT_EQ(config.matchSettings(type), expected) << Config::text(type);
}

TEST(InstallerAnalyzerConfig, DefaultSeveritiesAtAndAroundEachThreshold) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    expectTable(Config::defaultConfig(), {
                                             {max, "critical", "Critical", "Isolate Host"},
                                             {600, "critical", "Critical", "Isolate Host"},
                                             {599, "high", "High", "Report to SOC"},
                                             {350, "high", "High", "Report to SOC"},
                                             {349, "medium", "Medium", "Recommend swift review"},
                                             {150, "medium", "Medium", "Recommend swift review"},
                                             {149, "low", "Low", "Add to queue"},
                                             {50, "low", "Low", "Add to queue"},
                                             {49, "none", "None", "No action required"},
                                             {0, "none", "None", "No action required"},
                                             {-5, "none", "None", "No action required"},
                                             {min, "none", "None", "No action required"},
                                         });
}

TEST(InstallerAnalyzerConfig, CustomThresholds) {
    expectTable(withThresholds({{"Severe", 400}, {"low", 50}}),
                {
                    {450, "Severe", "Severe", "Custom severity: Severe"},
                    {100, "low", "Low", "Add to queue"},
                    {10, "none", "None", "No action required"},
                });
    // A built-in level written in capitals keeps its spelling as a name but is still that level.
    expectTable(withThresholds({{"CRITICAL", 600}}), {
                                                         {700, "CRITICAL", "Critical", "Isolate Host"},
                                                         {599, "none", "None", "No action required"},
                                                     });
    expectTable(withThresholds({}), {{std::numeric_limits<std::int64_t>::max(), "none", "None", "No action required"},
                                     {0, "none", "None", "No action required"}});
    expectTable(withThresholds({{"none", 10}}), {{20, "none", "None", "No action required"}});
    // Negative thresholds are taken as they are.
    expectTable(withThresholds({{"low", -10}}),
                {{-10, "low", "Low", "Add to queue"}, {-11, "none", "None", "No action required"}});
}

TEST(InstallerAnalyzerConfig, TiesAreSettledByByteOrder) {
    // Equal thresholds: the name that sorts last wins, on every run.
    const Config equalValues = withThresholds({{"alpha", 100}, {"beta", 100}, {"low", 50}});
    EXPECT_EQ(equalValues.severityName(100), "beta");
    EXPECT_EQ(equalValues.recommendedAction(150), "Custom severity: beta");
    EXPECT_EQ(equalValues.severityName(99), "low");

    // Keys equal ignoring case: the first in byte order (upper case first) answers.
    const Config caseVariants = withThresholds({{"high", 2}, {"HIGH", 1}, {"High", 3}});
    EXPECT_EQ(caseVariants.severityThreshold("high"), 1);
    EXPECT_EQ(caseVariants.severityThreshold("hIgH"), 1);

    Config matchVariants = Config::defaultConfig();
    matchVariants.matchingTypeConfig = {{"ocr", {1, 1}}, {"OCR", {2, 2}}};
    EXPECT_EQ(matchVariants.matchSettings(Config::MatchingTypes::ocr), (Config::MatchSettings{2, 2}));
}

TEST(InstallerAnalyzerConfig, NameLookupsIgnoreCase) {
    const Config& config = Config::defaultConfig();
    EXPECT_EQ(config.severityThreshold("HIGH"), 350);
    EXPECT_EQ(config.severityThreshold("Critical"), 600);
    EXPECT_EQ(config.severityThreshold("severe"), std::nullopt);
    EXPECT_EQ(config.severityThreshold(""), std::nullopt);
    // An auto-eject minimum with no threshold of its name can never be reached.
    EXPECT_EQ(config.severityThreshold("urgent"), std::nullopt);

    // Case folding beyond ASCII.
    const Config accented = withThresholds({{"ÉLEVÉ", 300}});
    EXPECT_EQ(accented.severityThreshold("élevé"), 300);
    EXPECT_EQ(accented.severityThreshold("eleve"), std::nullopt);
    // Canonically equivalent spellings: "é" precomposed and as "e" with a combining accent.
    EXPECT_EQ(accented.severityThreshold("e\u0301leve\u0301"), 300);
    EXPECT_EQ(withThresholds({{"STRASSE", 1}}).severityThreshold("straße"), 1);
    // Broken UTF-8 equals only the same bytes.
    const Config broken = withThresholds({{"\xff", 1}});
    EXPECT_EQ(broken.severityThreshold("\xff"), 1);
    EXPECT_EQ(broken.severityThreshold("\xfe"), std::nullopt);
    EXPECT_EQ(broken.severityThreshold("\xef\xbf\xbd"), std::nullopt);

    Config upper = Config::defaultConfig();
    upper.matchingTypeConfig = {{"OCR", {8, 5}}, {"FILENAME", {5, 8}}};
    EXPECT_EQ(upper.matchSettings(Config::MatchingTypes::ocr), (Config::MatchSettings{8, 5}));
    EXPECT_EQ(upper.matchSettings(Config::MatchingTypes::filename), (Config::MatchSettings{5, 8}));
    EXPECT_EQ(upper.matchSettings(Config::MatchingTypes::fuzzyMatch), std::nullopt);
}

constexpr const char* kMinimal = R"({
    "Indicators": [{"Term": "cracked", "Weight": 9}],
    "SuspiciousExtensions": ["msi"],
    "FuzzyMatchThreshold": 0.7,
    "SeverityThresholds": {"high": 350},
    "MatchingTypeConfig": {"OCR": {"Multiplier": 8, "TargetCount": 5}},
    "Other": true
})";

fnd::Value minimalWith(const std::string& key, std::optional<fnd::Value> replacement) {
    fnd::Value out = fnd::Value::object();
    const fnd::Value minimal = fnd::parseJSON(kMinimal);
    for (const auto& [k, v] : minimal.asObject()) {
        if (k != key) out.set(k, v);
    }
    if (replacement) out.set(key, *replacement);
    return out;
}

TEST(InstallerAnalyzerConfig, DecodesTheKeyedForm) {
    const Config config = fnd::decodeJSON<Config>(kMinimal);
    EXPECT_EQ(config.indicators, (std::vector<Config::SuspiciousIndicator>{{"cracked", 9}}));
    EXPECT_FALSE(config.autoEjectSettings.has_value());
    // The key keeps its spelling and is still found.
    ASSERT_EQ(config.matchingTypeConfig.count("OCR"), 1U);
    EXPECT_EQ(config.matchSettings(Config::MatchingTypes::ocr), (Config::MatchSettings{8, 5}));

    const Config ejecting = fnd::decodeValue<Config>(
        minimalWith("AutoEject", fnd::parseJSON(R"({"Enabled": true, "MinimumSeverity": "high"})")));
    ASSERT_TRUE(ejecting.autoEjectSettings.has_value());
    EXPECT_TRUE(ejecting.autoEjectSettings->enabled);
    EXPECT_EQ(ejecting.autoEjectSettings->minimumSeverity, "high");
    EXPECT_FALSE(ejecting.autoEjectSettings->userNotificationSettings.has_value());

    const Config notifying = fnd::decodeValue<Config>(minimalWith(
        "AutoEject",
        fnd::parseJSON(
            R"({"Enabled": false, "MinimumSeverity": "x", "UserNotification": {"Header": "$NAME ejected"}})")));
    const auto& notice = notifying.autoEjectSettings->userNotificationSettings;
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->header, "$NAME ejected");
    EXPECT_FALSE(notice->message.has_value());
    EXPECT_FALSE(notice->moreInformationURLString.has_value());

    // Nothing is validated beyond its type.
    const Config odd =
        fnd::decodeJSON<Config>(R"({"Indicators": [{"Term": "", "Weight": -3}], "SuspiciousExtensions": [],
        "FuzzyMatchThreshold": 7, "SeverityThresholds": {}, "MatchingTypeConfig": {}})");
    EXPECT_EQ(odd.indicators.front().weight, -3);
    EXPECT_EQ(odd.fuzzyMatchThreshold, 7.0);
    EXPECT_EQ(odd.matchSettings(Config::MatchingTypes::ocr), std::nullopt);
}

TEST(InstallerAnalyzerConfig, DecodingFailures) {
    struct Case {
        const char* key;
        std::optional<fnd::Value> replacement;
        Kind kind;
    };
    const Case cases[] = {
        {"SeverityThresholds", std::nullopt, Kind::keyNotFound},
        {"Indicators", std::nullopt, Kind::keyNotFound},
        {"SuspiciousExtensions", std::nullopt, Kind::keyNotFound},
        {"FuzzyMatchThreshold", std::nullopt, Kind::keyNotFound},
        {"MatchingTypeConfig", std::nullopt, Kind::keyNotFound},
        {"FuzzyMatchThreshold", fnd::Value("0.7"), Kind::typeMismatch},
        {"SeverityThresholds", fnd::parseJSON(R"({"high": 1.5})"), Kind::dataCorrupted},
        {"Indicators", fnd::parseJSON(R"([{"Term": "x"}])"), Kind::keyNotFound},
        {"MatchingTypeConfig", fnd::parseJSON(R"({"ocr": {"Multiplier": 8}})"), Kind::keyNotFound},
        {"AutoEject", fnd::parseJSON(R"({"Enabled": true})"), Kind::keyNotFound},
        {"AutoEject", fnd::parseJSON(R"({"Enabled": 1, "MinimumSeverity": "high"})"), Kind::typeMismatch},
        {"AutoEject", fnd::parseJSON(R"({"Enabled": true, "MinimumSeverity": "high", "UserNotification": {}})"),
         Kind::keyNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_THAT([&] { fnd::decodeValue<Config>(minimalWith(c.key, c.replacement)); },
                    testing::ThrowsDecodingError(c.kind));
    }
    // A null optional is absent.
    EXPECT_FALSE(fnd::decodeValue<Config>(minimalWith("AutoEject", fnd::Value())).autoEjectSettings.has_value());
}

TEST(InstallerAnalyzerConfig, EncodesPresentValuesOnlyAndRoundTrips) {
    Config config = Config::defaultConfig();
    EXPECT_EQ(fnd::encodeJSON(Config::defaultConfig()).find("AutoEject"), std::string::npos);

    config.autoEjectSettings =
        Config::AutoEjectSettings{true, "high", RemediationUserNotificationSettings{"Title", {}, {}}};
    const std::string json = fnd::encodeJSON(config);
    EXPECT_NE(
        json.find(R"("AutoEject":{"Enabled":true,"MinimumSeverity":"high","UserNotification":{"Header":"Title"}})"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find(R"({"Term":"click \"open\"","Weight":7})"), std::string::npos);
    EXPECT_EQ(json.find(R"("Indicators")"), 1U);

    config.autoEjectSettings->userNotificationSettings->message = "$NAME was ejected.";
    config.autoEjectSettings->userNotificationSettings->moreInformationURLString = "https://example.com/why";
    EXPECT_EQ(fnd::decodeJSON<Config>(fnd::encodeJSON(config)), config);
    EXPECT_EQ(fnd::decodePropertyList<Config>(fnd::encodePropertyList(config, fnd::PropertyListFormat::binary)),
              config);
    EXPECT_EQ(fnd::decodePropertyList<Config>(fnd::encodePropertyList(config, fnd::PropertyListFormat::xml)), config);
}

}  // namespace
}  // namespace tarvelon::common
