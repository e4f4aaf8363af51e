#include "common/config/edr_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using fnd::Value;
using Kind = fnd::DecodingError::Kind;
using Settings = EDRConfig::Settings;

constexpr const char* kAgentDirectory = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kSavedPath = "/Library/Application Support/Tarvelon/TarvelonAgent/EDRConfig.plist";

constexpr const char* kDefaultsDocument =
    R"({"Config":{},"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})";

constexpr const char* kDefaultSettingsJSON =
    R"({"BeaconInterval":60,"UploadChunkSize":1000,"EnableProcessData":true,"EnableTamperProtection":false,)"
    R"("EnableFileCreateEvents":false,"EnableEventLogs":false,"siem_minimum_log_level":"default",)"
    R"("siem_upload_interval":300,"siem_base_retry_interval":5,"siem_monitored_subsystems":[],)"
    R"("siem_min_bytes_written":1048576,"siem_max_chunk_size":1048576,"siem_polling_interval":60,)"
    R"("siem_force_upload_interval":0})";

// All fourteen legacy keys, none at its default.
constexpr const char* kLegacySettings = R"({
    "beaconInterval": 11, "uploadChunkSize": 12, "enableProcessData": false, "enableTamperProtection": true,
    "enableFileCreateEvents": true, "enableEventLogs": true, "siemMinimumLogLevel": "debug",
    "siemUploadInterval": 13, "siemBaseRetryInterval": 14, "siemMonitoredSubsystems": ["com.example"],
    "siemMinimumBytesForPreUploadFlush": 15, "siemUncompressedMaximumChunkSize": 16, "siemPollingInterval": 17,
    "siemForceUploadInterval": 18})";

Settings legacyValues() {
    Settings s;
    s.beaconInterval = 11;
    s.uploadChunkSize = 12;
    s.enableProcessData = false;
    s.enableTamperProtection = true;
    s.enableFileCreateEvents = true;
    s.enableEventLogs = true;
    s.siemMinimumLogLevel = "debug";
    s.siemUploadInterval = 13;
    s.siemBaseRetryInterval = 14;
    s.siemMonitoredSubsystems = {"com.example"};
    s.siemMinimumBytesForPreUploadFlush = 15;
    s.siemUncompressedMaximumChunkSize = 16;
    s.siemPollingInterval = 17;
    s.siemForceUploadInterval = 18;
    return s;
}

Value document(const Value& settings) {
    Value v = fnd::parseJSON(kDefaultsDocument);
    v.asObject().front().second = settings;
    return v;
}

Value withoutKey(const Value& object, const std::string& key) {
    Value out = Value::object();
    for (const auto& [k, v] : object.asObject()) {
        if (k != key) out.set(k, v);
    }
    return out;
}

fnd::DecodingOptions legacyOption(Value value) {
    return {{std::string(Settings::allowLegacyFormatOption), std::move(value)}};
}

LabelRuleStore sampleRules(const std::string& name) {
    ProcessCriteria process;
    process.name = TextCriterion{false, {StringMatcher::fixed(name), StringMatcher::regex("^" + name + "-.*")}};
    CreateFileRule::Criteria::File file;
    file.extension = TextCriterion{true, {StringMatcher::fixed("sh")}};
    LabelRuleStore store;
    store.processRules = {ProcessRule(EDRLabel::Metadata{"why", false, false, EDRLabel::Tag{"type", name}}, true,
                                      ProcessAncestryCriteria{std::nullopt, std::nullopt, process}, {})};
    store.createFileRules = {
        CreateFileRule(EDRLabel::Metadata{std::nullopt, true, false, std::nullopt}, {file, std::nullopt}, {})};
    return store;
}

EDRConfig sampleConfig() {
    Settings settings = legacyValues();
    settings.installerAnalyzerConfig = InstallerAnalyzerConfig::defaultConfig();
    settings.installerAnalyzerConfig->autoEjectSettings = InstallerAnalyzerConfig::AutoEjectSettings{
        true, "high", RemediationUserNotificationSettings{"$NAME", "Gone", {}}};
    EDRConfig config(settings, "2024.1/7", {{"default_rules", "abc"}, {"extra", "def"}});
    config.usesLocalSettings = true;
    config.localLabelRules = sampleRules("local");
    config.legacyInlineLabelRules = sampleRules("inline");
    return config;
}

TEST(EDRConfig, DefaultsDocumentReencodesEveryDefaultKey) {
    const EDRConfig config = fnd::decodeJSON<EDRConfig>(kDefaultsDocument);
    EXPECT_EQ(config.settings, Settings{});
    EXPECT_EQ(config.configVersion, "7");
    EXPECT_FALSE(config.usesLocalSettings);
    EXPECT_TRUE(config.labelHashesByRuleset.empty());
    EXPECT_FALSE(config.settings.installerAnalyzerConfig.has_value());
    EXPECT_FALSE(config.localLabelRules.has_value());
    EXPECT_FALSE(config.legacyInlineLabelRules.has_value());

    EXPECT_EQ(fnd::encodeJSON(config.settings), kDefaultSettingsJSON);
    EXPECT_EQ(fnd::encodeJSON(config),
              std::string(R"({"Config":)") + kDefaultSettingsJSON +
                  R"(,"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})");
}

TEST(EDRConfig, ConfigurationKeysAreRequired) {
    const Value defaults = fnd::parseJSON(kDefaultsDocument);
    for (const char* key : {"Config", "configVersion", "usesLocalSettings", "labelHashesByRuleset"}) {
        SCOPED_TRACE(key);
        EXPECT_THAT([&] { fnd::decodeValue<EDRConfig>(withoutKey(defaults, key)); },
                    testing::ThrowsDecodingError(Kind::keyNotFound));
    }
    for (const char* text :
         {R"({"Config":{},"configVersion":7,"usesLocalSettings":false,"labelHashesByRuleset":{}})",
          R"({"Config":[],"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})",
          R"({"Config":{},"configVersion":"7","usesLocalSettings":0,"labelHashesByRuleset":{}})",
          R"({"Config":{},"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{"a":1}})",
          R"({"Config":null,"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})"}) {
        EXPECT_THROW(fnd::decodeJSON<EDRConfig>(text), fnd::DecodingError) << text;
    }
}

TEST(EDRConfig, PresentSettingsValuesMustHoldTheirType) {
    struct Case {
        const char* settings;
        Kind kind;
    };
    const Case cases[] = {
        {R"({"BeaconInterval": -1})", Kind::dataCorrupted},
        {R"({"BeaconInterval": null})", Kind::valueNotFound},
        {R"({"BeaconInterval": 1.5})", Kind::dataCorrupted},
        {R"({"EnableProcessData": "true"})", Kind::typeMismatch},
        {R"({"EnableProcessData": 1})", Kind::typeMismatch},
        {R"({"siem_minimum_log_level": 3})", Kind::typeMismatch},
        {R"({"siem_monitored_subsystems": ["a", 1]})", Kind::typeMismatch},
        {R"({"siem_max_chunk_size": -1048576})", Kind::dataCorrupted},
        // Above INT64_MAX: EDRConfig.plist would read it back negative.
        {R"({"siem_max_chunk_size": 18446744073709551615})", Kind::dataCorrupted},
        {R"({"BeaconInterval": 9223372036854775808})", Kind::dataCorrupted},
        {R"({"siem_force_upload_interval": 1e19})", Kind::dataCorrupted},
        {R"({"InstallerAnalyzerConfig": null})", Kind::valueNotFound},
        {R"({"InstallerAnalyzerConfig": {"Indicators": []}})", Kind::keyNotFound},
        // A good value does not save a bad one beside it.
        {R"({"BeaconInterval": 30, "siem_polling_interval": "60"})", Kind::typeMismatch},
    };
    // The failure lies inside the "Config" object.
    const auto insideConfig = ::testing::Property(
        "codingPath", &fnd::DecodingError::codingPath,
        ::testing::Truly([](const fnd::CodingPath& path) { return !path.empty() && path.front() == "Config"; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const Value doc = document(fnd::parseJSON(c.settings));
        EXPECT_THAT([&] { fnd::decodeValue<EDRConfig>(doc); }, ::testing::Throws<fnd::DecodingError>(::testing::AllOf(
                                                                   testing::IsDecodingError(c.kind), insideConfig)));
        // The same through a configuration file, where the legacy attempt fails first.
        const fnd::DecodingOptions options = legacyOption(Value(true));
        EXPECT_THROW(fnd::decodeValue<EDRConfig>(doc, &options), fnd::DecodingError);
    }
}

TEST(EDRConfig, CurrentFormKeepsDefaultsAndIgnoresOtherSpellings) {
    const EDRConfig config = fnd::decodeValue<EDRConfig>(document(fnd::parseJSON(
        R"({"BeaconInterval": 30, "beaconInterval": 99, "beaconinterval": 98, "UploadChunkSize": 0,
            "siem_monitored_subsystems": ["com.example.a", "com.example.b"], "Unknown": {}})")));
    Settings expected;
    expected.beaconInterval = 30;
    expected.uploadChunkSize = 0;  // taken as it is; its user bounds it
    expected.siemMonitoredSubsystems = {"com.example.a", "com.example.b"};
    EXPECT_EQ(config.settings, expected);

    // An integral real is an integer; the largest value a saved configuration holds fits.
    const EDRConfig large = fnd::decodeValue<EDRConfig>(
        document(fnd::parseJSON(R"({"BeaconInterval": 45.0, "siem_max_chunk_size": 9223372036854775807})")));
    EXPECT_EQ(large.settings.beaconInterval, 45U);
    EXPECT_EQ(large.settings.siemUncompressedMaximumChunkSize, static_cast<std::uint64_t>(INT64_MAX));
}

TEST(EDRConfig, LegacyFormOnlyWithTheOption) {
    const Value legacy = document(fnd::parseJSON(kLegacySettings));
    const fnd::DecodingOptions allow = legacyOption(Value(true));
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(legacy, &allow).settings, legacyValues());

    // Without the option, or with it false or not a Boolean, the legacy keys are unknown keys.
    const fnd::DecodingOptions no = legacyOption(Value(false));
    const fnd::DecodingOptions text = legacyOption(Value("true"));
    const fnd::DecodingOptions other{{"something else", Value(true)}};
    for (const fnd::DecodingOptions* options :
         {static_cast<const fnd::DecodingOptions*>(nullptr), &no, &text, &other}) {
        EXPECT_EQ(fnd::decodeValue<EDRConfig>(legacy, options).settings, Settings{});
    }

    // Thirteen of fourteen: the legacy attempt fails silently and the current form gives defaults.
    const Value complete = fnd::parseJSON(kLegacySettings);
    for (const auto& [key, value] : complete.asObject()) {
        const Value partial = document(withoutKey(complete, key));
        EXPECT_EQ(fnd::decodeValue<EDRConfig>(partial, &allow).settings, Settings{}) << key;
    }

    // Both spellings: the complete legacy form wins, an incomplete one yields to the current keys.
    Value mixed = fnd::parseJSON(kLegacySettings);
    mixed.set("BeaconInterval", Value(30));
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(document(mixed), &allow).settings.beaconInterval, 11U);
    const Value partialMixed = fnd::parseJSON(R"({"BeaconInterval": 30, "beaconInterval": 99})");
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(document(partialMixed), &allow).settings.beaconInterval, 30U);
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(document(partialMixed)).settings.beaconInterval, 30U);

    // A legacy value of the wrong type also falls back to the current form.
    Value mistyped = fnd::parseJSON(kLegacySettings);
    mistyped.set("beaconInterval", Value("11"));
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(document(mistyped), &allow).settings, Settings{});
}

TEST(EDRConfig, LegacyInstallerAnalyzerConfig) {
    const fnd::DecodingOptions allow = legacyOption(Value(true));
    Value legacy = fnd::parseJSON(kLegacySettings);
    legacy.set("installerAnalyzerConfig", Value());
    EXPECT_FALSE(fnd::decodeValue<EDRConfig>(document(legacy), &allow).settings.installerAnalyzerConfig.has_value());

    legacy = fnd::parseJSON(kLegacySettings);
    legacy.set("installerAnalyzerConfig", fnd::encodeValue(InstallerAnalyzerConfig::defaultConfig()));
    const Settings decoded = fnd::decodeValue<EDRConfig>(document(legacy), &allow).settings;
    EXPECT_EQ(decoded.installerAnalyzerConfig, InstallerAnalyzerConfig::defaultConfig());
    EXPECT_EQ(decoded.beaconInterval, 11U);

    // An incomplete analysis record fails the legacy attempt; the current form has no such key.
    legacy.set("installerAnalyzerConfig", fnd::parseJSON(R"({"Indicators": []})"));
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(document(legacy), &allow).settings, Settings{});
}

TEST(EDRConfig, RoundTripsThroughEveryFormat) {
    EDRConfig extremes = sampleConfig();
    extremes.settings.beaconInterval = static_cast<std::uint64_t>(INT64_MAX);
    extremes.settings.siemUncompressedMaximumChunkSize = static_cast<std::uint64_t>(INT64_MAX);
    extremes.settings.siemMinimumLogLevel = "é\xF0\x9F\x98\x80";
    extremes.labelHashesByRuleset["r\xC3\xA9gles"] = "";
    for (const EDRConfig& config : {sampleConfig(), extremes}) {
        EXPECT_EQ(fnd::decodeJSON<EDRConfig>(fnd::encodeJSON(config)), config);
        for (auto format : {fnd::PropertyListFormat::binary, fnd::PropertyListFormat::xml}) {
            EXPECT_EQ(fnd::decodePropertyList<EDRConfig>(fnd::encodePropertyList(config, format)), config);
        }
    }
    const EDRConfig config = sampleConfig();
    EXPECT_EQ(fnd::decodeJSON<EDRConfig>(fnd::encodeJSON(config)), config);
    EXPECT_EQ(fnd::decodePropertyList<EDRConfig>(fnd::encodePropertyList(config, fnd::PropertyListFormat::binary)),
              config);
    EXPECT_EQ(fnd::decodePropertyList<EDRConfig>(fnd::encodePropertyList(config, fnd::PropertyListFormat::xml)),
              config);
    const fnd::DecodingOptions allow = legacyOption(Value(true));
    EXPECT_EQ(fnd::decodeJSON<EDRConfig>(fnd::encodeJSON(config), &allow), config);

    // Only current keys are written.
    const std::string json = fnd::encodeJSON(config);
    EXPECT_EQ(json.find("beaconInterval"), std::string::npos);
    EXPECT_NE(json.find(R"("InstallerAnalyzerConfig":{"Indicators")"), std::string::npos);
    EXPECT_NE(json.find(R"("configVersion":"2024.1\/7")"), std::string::npos);
}

TEST(EDRConfig, ValuesASavedConfigurationCannotHoldAreRefusedBeforeSaving) {
    // The legacy form too: its complete object is taken, so the value is refused, not skipped.
    Value legacy = fnd::parseJSON(kLegacySettings);
    legacy.set("beaconInterval", Value(9223372036854775808ull));
    const fnd::DecodingOptions allow = legacyOption(Value(true));
    try {
        fnd::decodeValue<EDRConfig>(document(legacy), &allow);
        ADD_FAILURE() << "decoded";
    } catch (const fnd::DecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
        EXPECT_EQ(e.codingPath(), (std::vector<std::string>{"Config", "beaconInterval"}));
        EXPECT_NE(std::string(e.what()).find("Parsed number <9223372036854775808> does not fit in Int64"),
                  std::string::npos)
            << e.what();
    }

    // A text or key holding NUL would be cut in the property list: saving fails before the file
    // is touched.
    testing::TempRoot root;
    root.makeDirectory(kAgentDirectory);
    EDRConfig saved = sampleConfig();
    saved.save();
    const std::string before = fnd::readFile(root(kSavedPath));
    EDRConfig withNulKey = sampleConfig();
    withNulKey.labelHashesByRuleset[std::string("default_rules\0x", 15)] = "h";
    EDRConfig withNulText = sampleConfig();
    withNulText.configVersion = std::string("7\0", 2);
    for (const EDRConfig& config : {withNulKey, withNulText}) {
        EXPECT_THROW(config.save(), fnd::EncodingError);
        EXPECT_EQ(fnd::readFile(root(kSavedPath)), before);
    }
}

TEST(EDRConfig, LabelRuleStores) {
    Value doc = fnd::parseJSON(kDefaultsDocument);
    doc.set("localLabelRules", fnd::parseJSON(R"({"process": []})"));
    doc.set("labelRules", Value());
    const EDRConfig config = fnd::decodeValue<EDRConfig>(doc);
    ASSERT_TRUE(config.localLabelRules.has_value());
    EXPECT_TRUE(config.localLabelRules->processRules.empty());
    EXPECT_FALSE(config.legacyInlineLabelRules.has_value());
    // Written after the configuration keys, and only when present.
    EXPECT_NE(
        fnd::encodeJSON(config).find(R"("labelHashesByRuleset":{},"localLabelRules":{"process":[],"file_create":[]}})"),
        std::string::npos);

    // One malformed rule fails the whole configuration.
    for (const char* key : {"localLabelRules", "labelRules"}) {
        Value bad = fnd::parseJSON(kDefaultsDocument);
        bad.set(key, fnd::parseJSON(R"({"process": [{"propagate": false}]})"));
        EXPECT_THROW(fnd::decodeValue<EDRConfig>(bad), fnd::DecodingError) << key;
        bad = fnd::parseJSON(kDefaultsDocument);
        bad.set(key, Value("rules"));
        EXPECT_THROW(fnd::decodeValue<EDRConfig>(bad), fnd::DecodingError) << key;
    }

    // Equality looks at the rules: absent differs from empty, and the rules themselves count.
    EDRConfig a = sampleConfig();
    EDRConfig b = sampleConfig();
    EXPECT_EQ(a, b);
    b.legacyInlineLabelRules = LabelRuleStore{};
    EXPECT_NE(a, b);
    a.legacyInlineLabelRules.reset();
    b.legacyInlineLabelRules.reset();
    EXPECT_EQ(a, b);
    b.localLabelRules = sampleRules("other");
    EXPECT_NE(a, b);
}

TEST(EDRConfig, PortalConfigurationAndRuleSetHashes) {
    const EDRConfig fromPortal(std::nullopt, "12", {{"default_rules", "h1"}, {"team", "h2"}});
    EXPECT_EQ(fromPortal.settings, Settings{});
    EXPECT_EQ(fromPortal.configVersion, "12");
    EXPECT_FALSE(fromPortal.usesLocalSettings);
    EXPECT_FALSE(fromPortal.localLabelRules.has_value());
    EXPECT_FALSE(fromPortal.legacyInlineLabelRules.has_value());
    EXPECT_EQ(fromPortal.defaultRulesetHash(), "h1");

    Settings settings;
    settings.enableTamperProtection = true;
    const EDRConfig withSettings(settings, "13", {{"team", "h2"}});
    EXPECT_TRUE(withSettings.settings.enableTamperProtection);
    EXPECT_EQ(withSettings.defaultRulesetHash(), std::nullopt);
}

TEST(EDRConfig, PlainRulesetNames) {
    for (const char* name : {"default_rules", "team rules", ".hidden", "..x", "x..", "rules.v2", "ÜBER"}) {
        EXPECT_TRUE(isPlainRulesetName(name)) << name;
    }
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/abs"),
          std::string("../up"), std::string("dir/"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(isPlainRulesetName(name)) << name;
    }
}

TEST(EDRConfig, RulesetArchivesAreLookedUpInTheLabelsFolderByPlainNameOnly) {
    testing::TempRoot root;
    const std::string labels = std::string(kAgentDirectory) + "/labels";
    EXPECT_EQ(EDRConfig::rulesetArchiveURL("default_rules")->path(), root(labels + "/default_rules.zip"));
    EXPECT_FALSE(EDRConfig::rulesetArchiveExists("default_rules"));

    root.writeFile(labels + "/default_rules.zip", "zip");
    root.writeFile(labels + "/with space.zip", "zip");
    root.writeFile(std::string(kAgentDirectory) + "/outside.zip", "zip");
    EXPECT_TRUE(EDRConfig::rulesetArchiveExists("default_rules"));
    EXPECT_TRUE(EDRConfig::rulesetArchiveExists("with space"));
    EXPECT_FALSE(EDRConfig::rulesetArchiveExists("default_rules.zip"));
    // A name that would leave the folder names no archive, even where a file lies.
    EXPECT_FALSE(EDRConfig::rulesetArchiveURL("../outside").has_value());
    EXPECT_FALSE(EDRConfig::rulesetArchiveExists("../outside"));
    EXPECT_FALSE(EDRConfig::rulesetArchiveExists(std::string("default_rules\0x", 15)));
}

std::string writeConfigFile(const testing::TempRoot& root, const std::string& name, const std::string& bytes) {
    return root.writeFile(std::string(kAgentDirectory) + "/" + name, bytes);
}

TEST(EDRConfig, LoadChoosesTheDecoderByExactExtensionAndAllowsTheLegacyForm) {
    testing::TempRoot root;
    const std::string legacyJSON = std::string(R"({"Config":)") + kLegacySettings +
                                   R"(,"configVersion":"3","usesLocalSettings":true,)" +
                                   R"("labelHashesByRuleset":{"default_rules":"h"}})";
    const Value legacyTree = fnd::parseJSON(legacyJSON);

    const auto expectLegacy = [&](const std::string& path) {
        const EDRConfig config = EDRConfig::load(fnd::URL::fileURL(path));
        EXPECT_EQ(config.settings, legacyValues()) << path;
        EXPECT_EQ(config.configVersion, "3");
        EXPECT_TRUE(config.usesLocalSettings);
        EXPECT_EQ(config.defaultRulesetHash(), "h");
    };
    expectLegacy(writeConfigFile(root, "config.json", legacyJSON));
    expectLegacy(
        writeConfigFile(root, "config.plist", fnd::writePropertyList(legacyTree, fnd::PropertyListFormat::xml)));
    expectLegacy(writeConfigFile(root, "config", fnd::writePropertyList(legacyTree, fnd::PropertyListFormat::binary)));
    expectLegacy(writeConfigFile(root, "config.txt", fnd::writePropertyList(legacyTree, fnd::PropertyListFormat::xml)));

    // JSON under any other extension goes to the property-list decoder, which refuses it.
    for (const char* name : {"upper.JSON", "mixed.Json", "none", "double.json.bak"}) {
        EXPECT_THROW(EDRConfig::load(fnd::URL::fileURL(writeConfigFile(root, name, legacyJSON))), fnd::DecodingError)
            << name;
    }
    // A property list named .json goes to the JSON decoder.
    EXPECT_THROW(EDRConfig::load(fnd::URL::fileURL(writeConfigFile(
                     root, "plist.json", fnd::writePropertyList(legacyTree, fnd::PropertyListFormat::xml)))),
                 fnd::DecodingError);

    EXPECT_THAT([&] { EDRConfig::load(fnd::URL::fileURL(root(std::string(kAgentDirectory) + "/missing.json"))); },
                ::testing::Throws<fnd::FileError>(::testing::Property(&fnd::FileError::errorNumber, ENOENT)));
}

TEST(EDRConfig, SavedConfiguration) {
    testing::TempRoot root;
    EXPECT_EQ(EDRConfig::savedConfigURL().path(), root(kSavedPath));
    EXPECT_FALSE(EDRConfig::savedConfigExists());
    EXPECT_EQ(EDRConfig::loadSaved(), std::nullopt);
    EXPECT_NO_THROW(EDRConfig::removeSavedConfig());

    root.makeDirectory(kAgentDirectory);
    const EDRConfig config = sampleConfig();
    config.save();
    EXPECT_TRUE(EDRConfig::savedConfigExists());
    EXPECT_EQ(EDRConfig::loadSaved(), config);

    // A binary property list holding the current keys only.
    const std::string bytes = fnd::readFile(root(kSavedPath));
    EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    fnd::PropertyListFormat format{};
    const Value tree = fnd::parsePropertyList(bytes, &format);
    EXPECT_EQ(format, fnd::PropertyListFormat::binary);
    EXPECT_EQ(fnd::decodeValue<EDRConfig>(tree), config);
    EXPECT_NE(tree.find("Config")->find("BeaconInterval"), nullptr);
    EXPECT_EQ(tree.find("Config")->find("beaconInterval"), nullptr);

    // Replaced as a whole by the next save.
    EDRConfig next(std::nullopt, "8", {});
    next.save();
    EXPECT_EQ(EDRConfig::loadSaved(), next);

    // A truncated file fails rather than reading as no configuration.
    root.writeFile(kSavedPath, bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(EDRConfig::loadSaved(), fnd::DecodingError);
    // An XML property list is read too (the file is a property list whatever its form).
    root.writeFile(kSavedPath, fnd::encodePropertyList(config, fnd::PropertyListFormat::xml));
    EXPECT_EQ(EDRConfig::loadSaved(), config);

    EDRConfig::removeSavedConfig();
    EXPECT_FALSE(EDRConfig::savedConfigExists());
    EXPECT_EQ(EDRConfig::loadSaved(), std::nullopt);
}

TEST(EDRConfig, SavedPathOccupiedByAFolder) {
    testing::TempRoot root;
    root.makeDirectory(std::string(kSavedPath) + "/inside");
    EXPECT_TRUE(EDRConfig::savedConfigExists());
    EXPECT_THAT([&] { EDRConfig::loadSaved(); },
                ::testing::Throws<fnd::FileError>(::testing::Property(&fnd::FileError::errorNumber, EISDIR)));
    EDRConfig::removeSavedConfig();
    EXPECT_FALSE(EDRConfig::savedConfigExists());
}

TEST(EDRConfig, SaveWithoutTheAgentFolderFails) {
    testing::TempRoot root;
    EXPECT_THROW(sampleConfig().save(), fnd::FileError);
    EXPECT_FALSE(fnd::fileExists(root(kAgentDirectory)));
}

}  // namespace
}  // namespace tarvelon::common
