#include "common/config/edr_config.h"

#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fs = platform::foundation;
using fs::Value;
using Kind = fs::DecodingError::Kind;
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
    Value v = fs::parseJSON(kDefaultsDocument);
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

fs::DecodingOptions legacyOption(Value value) {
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
    const EDRConfig config = fs::decodeJSON<EDRConfig>(kDefaultsDocument);
    EXPECT_EQ(config.settings, Settings{});
    EXPECT_EQ(config.configVersion, "7");
    EXPECT_FALSE(config.usesLocalSettings);
    EXPECT_TRUE(config.labelHashesByRuleset.empty());
    EXPECT_FALSE(config.settings.installerAnalyzerConfig.has_value());
    EXPECT_FALSE(config.localLabelRules.has_value());
    EXPECT_FALSE(config.legacyInlineLabelRules.has_value());

    EXPECT_EQ(fs::encodeJSON(config.settings), kDefaultSettingsJSON);
    EXPECT_EQ(fs::encodeJSON(config),
              std::string(R"({"Config":)") + kDefaultSettingsJSON +
                  R"(,"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})");
}

TEST(EDRConfig, ConfigurationKeysAreRequired) {
    const Value defaults = fs::parseJSON(kDefaultsDocument);
    for (const char* key : {"Config", "configVersion", "usesLocalSettings", "labelHashesByRuleset"}) {
        try {
            fs::decodeValue<EDRConfig>(withoutKey(defaults, key));
            ADD_FAILURE() << key;
        } catch (const fs::DecodingError& e) {
            EXPECT_EQ(e.kind(), Kind::keyNotFound) << key;
        }
    }
    for (const char* text :
         {R"({"Config":{},"configVersion":7,"usesLocalSettings":false,"labelHashesByRuleset":{}})",
          R"({"Config":[],"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})",
          R"({"Config":{},"configVersion":"7","usesLocalSettings":0,"labelHashesByRuleset":{}})",
          R"({"Config":{},"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{"a":1}})",
          R"({"Config":null,"configVersion":"7","usesLocalSettings":false,"labelHashesByRuleset":{}})"}) {
        EXPECT_THROW(fs::decodeJSON<EDRConfig>(text), fs::DecodingError) << text;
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
    for (const auto& c : cases) {
        const Value doc = document(fs::parseJSON(c.settings));
        try {
            fs::decodeValue<EDRConfig>(doc);
            ADD_FAILURE() << c.settings;
        } catch (const fs::DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.settings << ": " << e.what();
            EXPECT_EQ(e.codingPath().front(), "Config") << c.settings;
        }
        // The same through a configuration file, where the legacy attempt fails first.
        const fs::DecodingOptions options = legacyOption(Value(true));
        EXPECT_THROW(fs::decodeValue<EDRConfig>(doc, &options), fs::DecodingError) << c.settings;
    }
}

TEST(EDRConfig, CurrentFormKeepsDefaultsAndIgnoresOtherSpellings) {
    const EDRConfig config = fs::decodeValue<EDRConfig>(document(fs::parseJSON(
        R"({"BeaconInterval": 30, "beaconInterval": 99, "beaconinterval": 98, "UploadChunkSize": 0,
            "siem_monitored_subsystems": ["com.example.a", "com.example.b"], "Unknown": {}})")));
    Settings expected;
    expected.beaconInterval = 30;
    expected.uploadChunkSize = 0;  // taken as it is; its user bounds it
    expected.siemMonitoredSubsystems = {"com.example.a", "com.example.b"};
    EXPECT_EQ(config.settings, expected);

    // An integral real is an integer; the largest value a saved configuration holds fits.
    const EDRConfig large = fs::decodeValue<EDRConfig>(
        document(fs::parseJSON(R"({"BeaconInterval": 45.0, "siem_max_chunk_size": 9223372036854775807})")));
    EXPECT_EQ(large.settings.beaconInterval, 45U);
    EXPECT_EQ(large.settings.siemUncompressedMaximumChunkSize, static_cast<std::uint64_t>(INT64_MAX));
}

TEST(EDRConfig, LegacyFormOnlyWithTheOption) {
    const Value legacy = document(fs::parseJSON(kLegacySettings));
    const fs::DecodingOptions allow = legacyOption(Value(true));
    EXPECT_EQ(fs::decodeValue<EDRConfig>(legacy, &allow).settings, legacyValues());

    // Without the option, or with it false or not a Boolean, the legacy keys are unknown keys.
    const fs::DecodingOptions no = legacyOption(Value(false));
    const fs::DecodingOptions text = legacyOption(Value("true"));
    const fs::DecodingOptions other{{"something else", Value(true)}};
    for (const fs::DecodingOptions* options : {static_cast<const fs::DecodingOptions*>(nullptr), &no, &text, &other}) {
        EXPECT_EQ(fs::decodeValue<EDRConfig>(legacy, options).settings, Settings{});
    }

    // Thirteen of fourteen: the legacy attempt fails silently and the current form gives defaults.
    const Value complete = fs::parseJSON(kLegacySettings);
    for (const auto& [key, value] : complete.asObject()) {
        const Value partial = document(withoutKey(complete, key));
        EXPECT_EQ(fs::decodeValue<EDRConfig>(partial, &allow).settings, Settings{}) << key;
    }

    // Both spellings: the complete legacy form wins, an incomplete one yields to the current keys.
    Value mixed = fs::parseJSON(kLegacySettings);
    mixed.set("BeaconInterval", Value(30));
    EXPECT_EQ(fs::decodeValue<EDRConfig>(document(mixed), &allow).settings.beaconInterval, 11U);
    const Value partialMixed = fs::parseJSON(R"({"BeaconInterval": 30, "beaconInterval": 99})");
    EXPECT_EQ(fs::decodeValue<EDRConfig>(document(partialMixed), &allow).settings.beaconInterval, 30U);
    EXPECT_EQ(fs::decodeValue<EDRConfig>(document(partialMixed)).settings.beaconInterval, 30U);

    // A legacy value of the wrong type also falls back to the current form.
    Value mistyped = fs::parseJSON(kLegacySettings);
    mistyped.set("beaconInterval", Value("11"));
    EXPECT_EQ(fs::decodeValue<EDRConfig>(document(mistyped), &allow).settings, Settings{});
}

TEST(EDRConfig, LegacyInstallerAnalyzerConfig) {
    const fs::DecodingOptions allow = legacyOption(Value(true));
    Value legacy = fs::parseJSON(kLegacySettings);
    legacy.set("installerAnalyzerConfig", Value());
    EXPECT_FALSE(fs::decodeValue<EDRConfig>(document(legacy), &allow).settings.installerAnalyzerConfig.has_value());

    legacy = fs::parseJSON(kLegacySettings);
    legacy.set("installerAnalyzerConfig", fs::encodeValue(InstallerAnalyzerConfig::defaultConfig()));
    const Settings decoded = fs::decodeValue<EDRConfig>(document(legacy), &allow).settings;
    EXPECT_EQ(decoded.installerAnalyzerConfig, InstallerAnalyzerConfig::defaultConfig());
    EXPECT_EQ(decoded.beaconInterval, 11U);

    // An incomplete analysis record fails the legacy attempt; the current form has no such key.
    legacy.set("installerAnalyzerConfig", fs::parseJSON(R"({"Indicators": []})"));
    EXPECT_EQ(fs::decodeValue<EDRConfig>(document(legacy), &allow).settings, Settings{});
}

TEST(EDRConfig, RoundTripsThroughEveryFormat) {
    EDRConfig extremes = sampleConfig();
    extremes.settings.beaconInterval = static_cast<std::uint64_t>(INT64_MAX);
    extremes.settings.siemUncompressedMaximumChunkSize = static_cast<std::uint64_t>(INT64_MAX);
    extremes.settings.siemMinimumLogLevel = "é\xF0\x9F\x98\x80";
    extremes.labelHashesByRuleset["r\xC3\xA9gles"] = "";
    for (const EDRConfig& config : {sampleConfig(), extremes}) {
        EXPECT_EQ(fs::decodeJSON<EDRConfig>(fs::encodeJSON(config)), config);
        for (auto format : {fs::PropertyListFormat::binary, fs::PropertyListFormat::xml}) {
            EXPECT_EQ(fs::decodePropertyList<EDRConfig>(fs::encodePropertyList(config, format)), config);
        }
    }
    const EDRConfig config = sampleConfig();
    EXPECT_EQ(fs::decodeJSON<EDRConfig>(fs::encodeJSON(config)), config);
    EXPECT_EQ(fs::decodePropertyList<EDRConfig>(fs::encodePropertyList(config, fs::PropertyListFormat::binary)),
              config);
    EXPECT_EQ(fs::decodePropertyList<EDRConfig>(fs::encodePropertyList(config, fs::PropertyListFormat::xml)), config);
    const fs::DecodingOptions allow = legacyOption(Value(true));
    EXPECT_EQ(fs::decodeJSON<EDRConfig>(fs::encodeJSON(config), &allow), config);

    // Only current keys are written.
    const std::string json = fs::encodeJSON(config);
    EXPECT_EQ(json.find("beaconInterval"), std::string::npos);
    EXPECT_NE(json.find(R"("InstallerAnalyzerConfig":{"Indicators")"), std::string::npos);
    EXPECT_NE(json.find(R"("configVersion":"2024.1\/7")"), std::string::npos);
}

TEST(EDRConfig, ValuesASavedConfigurationCannotHoldAreRefusedBeforeSaving) {
    // The legacy form too: its complete object is taken, so the value is refused, not skipped.
    Value legacy = fs::parseJSON(kLegacySettings);
    legacy.set("beaconInterval", Value(9223372036854775808ull));
    const fs::DecodingOptions allow = legacyOption(Value(true));
    try {
        fs::decodeValue<EDRConfig>(document(legacy), &allow);
        ADD_FAILURE() << "decoded";
    } catch (const fs::DecodingError& e) {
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
    const std::string before = fs::readFile(root(kSavedPath));
    EDRConfig withNulKey = sampleConfig();
    withNulKey.labelHashesByRuleset[std::string("default_rules\0x", 15)] = "h";
    EDRConfig withNulText = sampleConfig();
    withNulText.configVersion = std::string("7\0", 2);
    for (const EDRConfig& config : {withNulKey, withNulText}) {
        EXPECT_THROW(config.save(), fs::EncodingError);
        EXPECT_EQ(fs::readFile(root(kSavedPath)), before);
    }
}

TEST(EDRConfig, LabelRuleStores) {
    Value doc = fs::parseJSON(kDefaultsDocument);
    doc.set("localLabelRules", fs::parseJSON(R"({"process": []})"));
    doc.set("labelRules", Value());
    const EDRConfig config = fs::decodeValue<EDRConfig>(doc);
    ASSERT_TRUE(config.localLabelRules.has_value());
    EXPECT_TRUE(config.localLabelRules->processRules.empty());
    EXPECT_FALSE(config.legacyInlineLabelRules.has_value());
    // Written after the configuration keys, and only when present.
    EXPECT_NE(
        fs::encodeJSON(config).find(R"("labelHashesByRuleset":{},"localLabelRules":{"process":[],"file_create":[]}})"),
        std::string::npos);

    // One malformed rule fails the whole configuration.
    for (const char* key : {"localLabelRules", "labelRules"}) {
        Value bad = fs::parseJSON(kDefaultsDocument);
        bad.set(key, fs::parseJSON(R"({"process": [{"propagate": false}]})"));
        EXPECT_THROW(fs::decodeValue<EDRConfig>(bad), fs::DecodingError) << key;
        bad = fs::parseJSON(kDefaultsDocument);
        bad.set(key, Value("rules"));
        EXPECT_THROW(fs::decodeValue<EDRConfig>(bad), fs::DecodingError) << key;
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
    const Value legacyTree = fs::parseJSON(legacyJSON);

    const auto expectLegacy = [&](const std::string& path) {
        const EDRConfig config = EDRConfig::load(fs::URL::fileURL(path));
        EXPECT_EQ(config.settings, legacyValues()) << path;
        EXPECT_EQ(config.configVersion, "3");
        EXPECT_TRUE(config.usesLocalSettings);
        EXPECT_EQ(config.defaultRulesetHash(), "h");
    };
    expectLegacy(writeConfigFile(root, "config.json", legacyJSON));
    expectLegacy(writeConfigFile(root, "config.plist", fs::writePropertyList(legacyTree, fs::PropertyListFormat::xml)));
    expectLegacy(writeConfigFile(root, "config", fs::writePropertyList(legacyTree, fs::PropertyListFormat::binary)));
    expectLegacy(writeConfigFile(root, "config.txt", fs::writePropertyList(legacyTree, fs::PropertyListFormat::xml)));

    // JSON under any other extension goes to the property-list decoder, which refuses it.
    for (const char* name : {"upper.JSON", "mixed.Json", "none", "double.json.bak"}) {
        EXPECT_THROW(EDRConfig::load(fs::URL::fileURL(writeConfigFile(root, name, legacyJSON))), fs::DecodingError)
            << name;
    }
    // A property list named .json goes to the JSON decoder.
    EXPECT_THROW(EDRConfig::load(fs::URL::fileURL(writeConfigFile(
                     root, "plist.json", fs::writePropertyList(legacyTree, fs::PropertyListFormat::xml)))),
                 fs::DecodingError);

    try {
        EDRConfig::load(fs::URL::fileURL(root(std::string(kAgentDirectory) + "/missing.json")));
        FAIL();
    } catch (const fs::FileError& e) {
        EXPECT_EQ(e.errorNumber(), ENOENT);
    }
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
    const std::string bytes = fs::readFile(root(kSavedPath));
    EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    fs::PropertyListFormat format{};
    const Value tree = fs::parsePropertyList(bytes, &format);
    EXPECT_EQ(format, fs::PropertyListFormat::binary);
    EXPECT_EQ(fs::decodeValue<EDRConfig>(tree), config);
    EXPECT_NE(tree.find("Config")->find("BeaconInterval"), nullptr);
    EXPECT_EQ(tree.find("Config")->find("beaconInterval"), nullptr);

    // Replaced as a whole by the next save.
    EDRConfig next(std::nullopt, "8", {});
    next.save();
    EXPECT_EQ(EDRConfig::loadSaved(), next);

    // A truncated file fails rather than reading as no configuration.
    root.writeFile(kSavedPath, bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(EDRConfig::loadSaved(), fs::DecodingError);
    // An XML property list is read too (the file is a property list whatever its form).
    root.writeFile(kSavedPath, fs::encodePropertyList(config, fs::PropertyListFormat::xml));
    EXPECT_EQ(EDRConfig::loadSaved(), config);

    EDRConfig::removeSavedConfig();
    EXPECT_FALSE(EDRConfig::savedConfigExists());
    EXPECT_EQ(EDRConfig::loadSaved(), std::nullopt);
}

TEST(EDRConfig, SavedPathOccupiedByAFolder) {
    testing::TempRoot root;
    root.makeDirectory(std::string(kSavedPath) + "/inside");
    EXPECT_TRUE(EDRConfig::savedConfigExists());
    try {
        EDRConfig::loadSaved();
        FAIL();
    } catch (const fs::FileError& e) {
        EXPECT_EQ(e.errorNumber(), EISDIR);
    }
    EDRConfig::removeSavedConfig();
    EXPECT_FALSE(EDRConfig::savedConfigExists());
}

TEST(EDRConfig, SaveWithoutTheAgentFolderFails) {
    testing::TempRoot root;
    EXPECT_THROW(sampleConfig().save(), fs::FileError);
    EXPECT_FALSE(fs::fileExists(root(kAgentDirectory)));
}

}  // namespace
}  // namespace tarvelon::common
