#include "agent/config/agent_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "agent/global/global.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "vlib/file/test_log.h"
#include "vlib/log/log.h"

extern char** environ;

namespace tarvelon::agent {
namespace {

namespace fnd = platform::foundation;
using tarvelon::testing::FailsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Every field set to a value of its own, so that a lost or swapped key shows.
AgentConfigT populated() {
    AgentConfigT c;
    c.AccountKey = "account";
    c.AgentID = 4294967295u;
    c.AgentVersion = "1.2.3";
    c.APIKey = "api-key";
    c.APIUrl = "https://portal.example/api/v1";
    c.NuvoUrl = "https://a.example/phone_home,https://b.example/phone_home";
    c.AutorunProcessingDelay = -5;
    c.DailySurveyTime = "03:00";
    c.Debug = 7;
    c.DefaultAPIUrl = "https://default.example/api/v1";
    c.DefaultNuvoUrl = "https://default.example/phone_home";
    c.DisableWatchdog = true;
    c.ForcedSurveyInterval = 95;
    c.HTTPPassword = "password";
    c.HTTPUsername = "4294967295";
    c.IntervalGetTask = 601;
    c.IntervalRunSurvey = 901;
    c.IntervalCheckNuvo = 31;
    c.NumFailedHTTPConnections = 3;
    c.OrganizationKey = "org";
    c.OxaVersion = "oxa";
    c.ScanID = "scan";
    c.SiteKey = "site";
    c.SurveyVersion = 255;
    c.Tags = "a,b <&>";
    c.TamperProtection = true;
    c.UUID = "uuid";
    c.Type = "full";
    c.VerifyHashes = true;
    c.AllowHttp = true;
    c.Console = true;
    c.HostUniqueId = "host";
    c.ForceRegistration = true;
    c.AccountKeySha256 = "sha";
    c.VersionLog = "/x/version.log";
    c.TurboModeEnabled = true;
    c.TurboModeDurationSeconds = -60;
    c.TurboModeExpiration = "2026-01-01T00:00:00Z";
    c.ReadOnlyTasksEnabled = true;
    return c;
}

// ---- Merge ------------------------------------------------------------------------------------

struct MergeRow {
    const char* name;
    std::function<void(AgentConfigT&)> target;
    std::function<std::unique_ptr<AgentConfig>()> source;
    std::function<void(const AgentConfigT&)> expect;
};

template <class T>
std::function<std::unique_ptr<AgentConfig>()> sourceOf(std::function<void(T&)> fill) {
    return [fill] {
        auto record = std::make_unique<T>();
        fill(*record);
        return std::unique_ptr<AgentConfig>(std::move(record));
    };
}

TEST(Merge, FollowsItsRulesForBothRecordKinds) {
    const std::vector<MergeRow> rows = {
        {"no source changes nothing", [](AgentConfigT& t) { t = populated(); },
         [] { return std::unique_ptr<AgentConfig>(); }, [](const AgentConfigT& r) { EXPECT_TRUE(r == populated()); }},
        {"texts taken when not empty", [](AgentConfigT& t) { t = populated(); },
         sourceOf<AgentConfigT>([](AgentConfigT& s) {
             s.APIUrl = "https://new.example/api/v1";
             s.Tags = "new";
             s.TurboModeExpiration = "later";
         }),
         [](const AgentConfigT& r) {
             EXPECT_EQ(r.APIUrl, "https://new.example/api/v1");
             EXPECT_EQ(r.Tags, "new");
             EXPECT_EQ(r.TurboModeExpiration, "later");
             EXPECT_EQ(r.AccountKey, "account");
             EXPECT_EQ(r.NuvoUrl, populated().NuvoUrl);
         }},
        {"numbers taken when not zero", [](AgentConfigT& t) { t = populated(); },
         sourceOf<updateConfigParams>([](updateConfigParams& s) {
             s.AgentID = 9;
             s.SurveyVersion = 2;
             s.IntervalGetTask = 0;
         }),
         [](const AgentConfigT& r) {
             EXPECT_EQ(r.AgentID, 9u);
             EXPECT_EQ(r.SurveyVersion, 2);
             EXPECT_EQ(r.IntervalGetTask, 601u);
             EXPECT_EQ(r.Debug, 7u);
         }},
        {"booleans only switched on", [](AgentConfigT& t) { t.AllowHttp = true; },
         sourceOf<AgentConfigT>([](AgentConfigT& s) {
             s.AllowHttp = false;
             s.DisableWatchdog = true;
             s.ForceRegistration = true;
         }),
         [](const AgentConfigT& r) {
             EXPECT_TRUE(r.AllowHttp);
             EXPECT_TRUE(r.DisableWatchdog);
             EXPECT_TRUE(r.ForceRegistration);
             EXPECT_FALSE(r.Console);
         }},
        {"a full record always carries the two switches",
         [](AgentConfigT& t) { t.TurboModeEnabled = t.ReadOnlyTasksEnabled = true; },
         sourceOf<AgentConfigT>([](AgentConfigT&) {}),
         [](const AgentConfigT& r) {
             EXPECT_FALSE(r.TurboModeEnabled);
             EXPECT_FALSE(r.ReadOnlyTasksEnabled);
         }},
        {"parameters carry the switches only when present",
         [](AgentConfigT& t) { t.TurboModeEnabled = t.ReadOnlyTasksEnabled = true; },
         sourceOf<updateConfigParams>([](updateConfigParams& s) { s.ReadOnlyTasksEnabled = false; }),
         [](const AgentConfigT& r) {
             EXPECT_TRUE(r.TurboModeEnabled);
             EXPECT_FALSE(r.ReadOnlyTasksEnabled);
         }},
        {"verify hashes never returns to false", [](AgentConfigT& t) { t.VerifyHashes = true; },
         sourceOf<AgentConfigT>([](AgentConfigT& s) { s.VerifyHashes = false; }),
         [](const AgentConfigT& r) { EXPECT_TRUE(r.VerifyHashes); }},
        {"four fields never taken", [](AgentConfigT&) {}, sourceOf<updateConfigParams>([](updateConfigParams& s) {
             s.HostUniqueId = "h";
             s.AccountKeySha256 = "s";
             s.VersionLog = "v";
             s.TurboModeDurationSeconds = 60;
         }),
         [](const AgentConfigT& r) {
             EXPECT_EQ(r.HostUniqueId, "");
             EXPECT_EQ(r.AccountKeySha256, "");
             EXPECT_EQ(r.VersionLog, "");
             EXPECT_EQ(r.TurboModeDurationSeconds, 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentConfigT target;
        row.target(target);
        const auto source = row.source();
        target.Merge(source.get());
        row.expect(target);
    }
}

TEST(Merge, SideEffectsRegisterTheKeyAndSetThePause) {
    vlib::testlog::CapturedLog log(vlib::log::Level::info);
    global::SetProcessingPause(std::chrono::milliseconds(225));
    AgentConfigT target;

    updateConfigParams update;
    update.APIKey = "s3cr3t-merged-key";
    update.AutorunProcessingDelay = 40;
    target.Merge(&update);
    EXPECT_EQ(global::ProcessingPause(), std::chrono::milliseconds(40));

    // A pause of 0 keeps the previous one.
    AgentConfigT fresh;
    target.Merge(&fresh);
    EXPECT_EQ(global::ProcessingPause(), std::chrono::milliseconds(40));
    EXPECT_EQ(target.AutorunProcessingDelay, 40);

    vlib::log::Infof("key is %s", target.APIKey);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: key is [REDACTED]"});
}

TEST(Defaults, StartValues) {
    const AgentConfigT c = DefaultAgentConfig([](std::uint32_t) { return 3u; });
    EXPECT_EQ(c.AgentVersion, "0.14.182");
    EXPECT_EQ(c.APIUrl, "https://127.0.0.1:9/api/v1");
    EXPECT_EQ(c.NuvoUrl, "https://127.0.0.1:9/phone_home");
    EXPECT_EQ(c.AutorunProcessingDelay, 225);
    EXPECT_EQ(c.ForcedSurveyInterval, 95u);
    EXPECT_EQ(c.IntervalGetTask, 600u);
    EXPECT_EQ(c.IntervalRunSurvey, 900u);
    EXPECT_EQ(c.IntervalCheckNuvo, 30u);
    EXPECT_EQ(c.SurveyVersion, 1);
    EXPECT_EQ(c.Type, "full");
    EXPECT_FALSE(c.AllowHttp);
}

TEST(Defaults, RandomCountStaysWithin92And99) {
    EXPECT_EQ(randomCount([](std::uint32_t bound) { return bound - 8; }), 92u);
    EXPECT_EQ(randomCount([](std::uint32_t bound) { return bound - 1; }), 99u);
    std::vector<int> seen(100, 0);
    for (int i = 0; i < 4000; ++i) {
        const auto n = randomCount();
        ASSERT_GE(n, 92u);
        ASSERT_LE(n, 99u);
        ++seen[n];
    }
    EXPECT_TRUE(std::all_of(seen.begin() + 92, seen.end(), [](int n) { return n > 0; }));
}

// ---- the property list ------------------------------------------------------------------------

class ConfigFiles : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
    std::string path = dir + "/AgentConfig.plist";
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

TEST_F(ConfigFiles, AWrittenRecordReadsBackEqualWithEveryKey) {
    ASSERT_TRUE(writePlistConfigToPath(populated(), path));
    EXPECT_EQ(modeOf(path), 0600);

    auto read = readPlistConfigFromPath(path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == populated());

    const std::string bytes = fnd::readFile(path);
    EXPECT_THAT(bytes, HasSubstr("<dict>\n\t<key>AccountKey</key>\n\t<string>account</string>"));
    const fnd::Value tree = fnd::parsePropertyList(bytes);
    std::vector<std::string> keys;
    for (const auto& member : tree.asObject()) keys.push_back(member.first);
    EXPECT_EQ(keys.size(), 39u);
    for (const char* key : {"AgentID", "APIKey", "HTTPPassword", "HostUniqueId", "TurboModeDurationSeconds",
                            "ReadOnlyTasksEnabled", "TurboModeEnabled", "SurveyVersion"}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
    EXPECT_EQ(tree.find("AgentID")->asInteger(), 4294967295);

    // Zero values are written too.
    ASSERT_TRUE(writePlistConfigToPath(AgentConfigT{}, path));
    EXPECT_EQ(fnd::parsePropertyList(fnd::readFile(path)).asObject().size(), 39u);
    EXPECT_EQ(fnd::listDirectory(dir), std::vector<std::string>{"AgentConfig.plist"});
}

TEST_F(ConfigFiles, BinaryListsAndUnknownKeysRead) {
    fnd::Value tree = fnd::Value::object();
    tree.set("AgentID", fnd::Value(12));
    tree.set("APIKey", fnd::Value("k"));
    tree.set("Unknown", fnd::Value("ignored"));
    fnd::writeFile(path, fnd::writePropertyList(tree, fnd::PropertyListFormat::binary));
    auto read = readPlistConfigFromPath(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->AgentID, 12u);
    EXPECT_EQ(read->APIKey, "k");
    EXPECT_EQ(read->Type, "");
}

TEST_F(ConfigFiles, BadFilesFailAndChangeNothing) {
    AgentConfigT stored = populated();
    stored.APIKey = "VerySecretKey123";
    ASSERT_TRUE(writePlistConfigToPath(stored, path));
    const std::string good = fnd::readFile(path);
    std::string mistyped = good;
    mistyped.replace(mistyped.find("<integer>4294967295</integer>"), 29, "<string>12</string>");
    std::string negative = good;
    negative.replace(negative.find("<integer>4294967295</integer>"), 29, "<integer>-1</integer>");
    std::string oversized = good;
    oversized.replace(oversized.find("a,b"), 3, std::string(70000, 'x'));

    struct Row {
        const char* name;
        std::string bytes;
        const char* cause;
    };
    const std::vector<Row> rows = {
        {"cut", good.substr(0, good.size() / 2), "unable to parse"},
        {"mistyped", mistyped, "unable to parse"},
        {"negative for an unsigned key", negative, "unable to parse"},
        {"oversized", oversized, "unable to parse"},
        {"empty", "", "unable to parse"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fnd::writeFile(path, row.bytes, 0600);
        RunningConfigT running;
        running.RootDir = dir;
        running.SetConfig(populated());
        auto loaded = running.Load();
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error().text(), HasSubstr("unable to load agent config from plist: "));
        EXPECT_THAT(loaded.error().text(), HasSubstr(std::string(row.cause) + " " + path));
        EXPECT_THAT(loaded.error().text(), Not(HasSubstr("VerySecretKey123")));
        EXPECT_THAT(loaded.error().text(), Not(HasSubstr("xxxx")));
        EXPECT_TRUE(running.Config() == populated());
        EXPECT_EQ(fnd::readFile(path), row.bytes);
    }
    EXPECT_THAT(readPlistConfigFromPath(dir + "/missing.plist"),
                FailsWith(HasSubstr("unable to open " + dir + "/missing.plist: no such file or directory")));
}

TEST_F(ConfigFiles, LoadingMergesIntoTheRunningRecord) {
    AgentConfigT stored;
    stored.AgentID = 5;
    stored.APIKey = "key";
    stored.ReadOnlyTasksEnabled = true;
    ASSERT_TRUE(writePlistConfigToPath(stored, path));

    RunningConfigT running;
    running.RootDir = dir;
    running.SetConfig(DefaultAgentConfig());
    ASSERT_TRUE(running.Load());
    EXPECT_EQ(running.Config().AgentID, 5u);
    EXPECT_EQ(running.Config().APIKey, "key");
    EXPECT_EQ(running.Config().IntervalGetTask, 600u);
    EXPECT_TRUE(running.Config().ReadOnlyTasksEnabled);

    // The start-up merge of the command line's fresh record switches it off again.
    AgentConfigT commandLine;
    running.UpdateConfig([&](AgentConfigT& c) { c.Merge(&commandLine); });
    EXPECT_FALSE(running.Config().ReadOnlyTasksEnabled);

    ASSERT_TRUE(running.persistAgentConfig());
    EXPECT_TRUE(*readPlistConfigFromPath(path) == running.Config());
    EXPECT_EQ(configFile(""), root("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist"));
}

TEST_F(ConfigFiles, VersionRefreshKeepsUnknownKeysAndWritesOnlyOnAChange) {
    fnd::Value tree = fnd::Value::object();
    tree.set("AgentVersion", fnd::Value("0.14.100"));
    tree.set("SomethingNew", fnd::Value(fnd::Value::Array{fnd::Value(1), fnd::Value("two")}));
    tree.set("AgentID", fnd::Value(3));
    fnd::writeFile(path, fnd::writePropertyList(tree, fnd::PropertyListFormat::binary), 0644);

    RunningConfigT running;
    running.RootDir = dir;
    running.SetConfig(DefaultAgentConfig());
    running.platformInitialize();

    const fnd::Value updated = fnd::parsePropertyList(fnd::readFile(path));
    EXPECT_EQ(updated.find("AgentVersion")->asString(), "0.14.182");
    EXPECT_EQ(*updated.find("SomethingNew"), *tree.find("SomethingNew"));
    EXPECT_EQ(updated.find("AgentID")->asInteger(), 3);
    EXPECT_EQ(modeOf(path), 0600);

    const ino_t before = inodeOf(path);
    ASSERT_TRUE(updateAgentVersionInPlist(path, "0.14.182"));
    EXPECT_EQ(inodeOf(path), before);

    fnd::writeFile(path, "<plist><dict><key>AgentVersion", 0600);
    EXPECT_THAT(updateAgentVersionInPlist(path, "1.0"), FailsWith(HasSubstr("unable to parse " + path)));
    EXPECT_EQ(fnd::readFile(path), "<plist><dict><key>AgentVersion");
    EXPECT_THAT(updateAgentVersionInPlist(dir + "/none", "1.0"), FailsWith(HasSubstr("unable to open")));
}

// ---- first configuration ----------------------------------------------------------------------

class FirstConfiguration : public ConfigFiles {
protected:
    void SetUp() override {
        AgentConfigT templ;
        templ.Type = "full";
        templ.IntervalGetTask = 600;
        templ.APIUrl = "https://template.example/api/v1";
        root.makeDirectory("/Applications/Tarvelon.app/Contents/Resources");
        ASSERT_TRUE(writePlistConfigToPath(templ, initialConfigTemplatePath()));
        running.RootDir = dir;
        AgentConfigT flags;
        flags.AccountKey = "acct";
        flags.OrganizationKey = "org";
        running.SetConfig(flags);
    }
    RunningConfigT running;
};

TEST_F(FirstConfiguration, WithoutAFileTheTemplateIsFilledIn) {
    ASSERT_TRUE(TryPersistInitialAgentConfig(running, false));
    auto written = readPlistConfigFromPath(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->AccountKey, "acct");
    EXPECT_EQ(written->OrganizationKey, "org");
    EXPECT_EQ(written->Type, "full");
    EXPECT_EQ(written->IntervalGetTask, 600u);
    // No URL given: the built-in ones, not the template's.
    EXPECT_EQ(written->APIUrl, "https://127.0.0.1:9/api/v1");
    EXPECT_EQ(written->NuvoUrl, "https://127.0.0.1:9/phone_home");
    EXPECT_EQ(modeOf(path), 0600);
}

TEST_F(FirstConfiguration, AnExistingFileOnlyChangesModeUnlessForced) {
    fnd::Value tree = fnd::Value::object();
    tree.set("AgentID", fnd::Value(8));
    tree.set("AccountKey", fnd::Value("old"));
    tree.set("Extra", fnd::Value("dropped when rewritten"));
    const std::string original = fnd::writePropertyList(tree, fnd::PropertyListFormat::xml);
    fnd::writeFile(path, original, 0644);
    vlib::testlog::CapturedLog log(vlib::log::Level::debug);

    ASSERT_TRUE(TryPersistInitialAgentConfig(running, false));
    EXPECT_EQ(fnd::readFile(path), original);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_THAT(log.lines(), ::testing::Contains("debug: chmod " + path + ": -rw-------"));

    running.UpdateConfig([](AgentConfigT& c) { c.APIUrl = "https://given.example/api/v1"; });
    ASSERT_TRUE(TryPersistInitialAgentConfig(running, true));
    auto written = readPlistConfigFromPath(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->AgentID, 8u);
    EXPECT_EQ(written->AccountKey, "acct");
    EXPECT_EQ(written->APIUrl, "https://given.example/api/v1");
    EXPECT_EQ(fnd::parsePropertyList(fnd::readFile(path)).find("Extra"), nullptr);
}

TEST_F(FirstConfiguration, AMissingTemplateIsNamed) {
    fnd::removeItem(initialConfigTemplatePath());
    EXPECT_THAT(TryPersistInitialAgentConfig(running, false),
                FailsWith(HasSubstr("failed to read plist at " + initialConfigTemplatePath() + ": unable to open")));
    EXPECT_FALSE(fnd::fileExists(path));
}

// ---- version log ------------------------------------------------------------------------------

TEST_F(ConfigFiles, VersionLogDetectsNewOlderAndUnchangedVersions) {
    const std::string logPath = dir + "/version.log";
    const std::string stamp = "2026-01-02T03:04:05Z ";
    struct Row {
        const char* name;
        std::optional<std::string> content;
        const char* version;
        bool answer;
        std::size_t linesAfter;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"missing", std::nullopt, "0.14.182", true, 1, nullptr},
        {"empty", "", "0.14.182", true, 1, nullptr},
        {"equal", stamp + "0 14 182\n", "0.14.182", false, 1, "debug: version has not changed"},
        {"upgraded", stamp + "0 14 181\n", "0.14.182", true, 2,
         "info: version has been upgraded from 0.14.181 to 0.14.182"},
        {"rolled back", stamp + "0 14 182\n", "0.14.181", true, 2, "warn: version has been rolled back"},
        {"last of several lines", stamp + "0 1 1\n" + stamp + "0 14 182\n", "0.14.182", false, 2, nullptr},
        {"no final newline", stamp + "0 14 182", "0.14.182", true, 1, nullptr},
        {"wrong field count", stamp + "0 14\n", "0.14.182", true, 1, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (fnd::fileExists(logPath)) fnd::removeItem(logPath);
        if (row.content) fnd::writeFile(logPath, *row.content, 0644);
        RunningConfigT running;
        AgentConfigT c;
        c.AgentVersion = row.version;
        c.VersionLog = logPath;
        running.SetConfig(c);
        vlib::testlog::CapturedLog log(vlib::log::Level::debug);

        EXPECT_EQ(VersionLog(&running), row.answer);
        const std::string after = fnd::readFile(logPath);
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), static_cast<long>(row.linesAfter));
        if (row.logged) {
            EXPECT_THAT(log.lines(), ::testing::Contains(row.logged));
        }
        if (row.answer) {
            std::string expectedEnd = std::string(" ") + row.version + "\n";
            std::replace(expectedEnd.begin(), expectedEnd.end(), '.', ' ');
            EXPECT_TRUE(after.ends_with(expectedEnd)) << after;
            const std::string last = after.substr(after.rfind('\n', after.size() - 2) + 1);
            EXPECT_THAT(last,
                        ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2}) .*\n"));
        } else {
            EXPECT_EQ(after, *row.content);
        }
    }
    EXPECT_TRUE(VersionLog(nullptr));
}

// ---- key sets ---------------------------------------------------------------------------------

struct innerKeys {
    int Depth = 0;
    static constexpr auto jsonFields() { return vlib::json::fields(&innerKeys::Depth, "depth"); }
};
struct baseKeys {
    int Base = 0;
    static constexpr auto jsonFields() { return vlib::json::fields(&baseKeys::Base, "base,omitempty"); }
};
struct outerKeys : baseKeys {
    std::optional<innerKeys> Inner;
    int Plain = 0;
    static constexpr auto jsonFields() {
        return vlib::json::fields(vlib::json::embed<baseKeys>(), &outerKeys::Inner, "inner", &outerKeys::Plain,
                                  "plain");
    }
};

TEST(KeySets, UpdateKeysAndTheirDifference) {
    vlib::json::Value known;
    getStructFieldJsonTags<updateConfigParams>(known);
    EXPECT_EQ(known.size(), 33u);
    EXPECT_TRUE(known.contains("read_only_tasks_enabled"));
    EXPECT_TRUE(known.contains("turbo_mode_duration_seconds"));
    EXPECT_FALSE(known.contains("agent_version"));

    const auto given = vlib::json::Value::parse(R"({"agent_id": 1, "bogus": true})");
    EXPECT_EQ(findKeyDiff(given, known), std::vector<std::string>{"bogus"});

    vlib::json::Value nestedKnown;
    getStructFieldJsonTags<outerKeys>(nestedKnown);
    EXPECT_EQ(nestedKnown.dump(), R"({"base":null,"inner":{"depth":null},"plain":null})");
    const auto nestedGiven = vlib::json::Value::parse(R"({"inner": {"depth": 1, "width": 2}, "plain": {"x": 1}})");
    EXPECT_EQ(findKeyDiff(nestedGiven, nestedKnown), std::vector<std::string>{"width"});

    EXPECT_EQ(parseJsonTag("name,omitempty"), "name");
    EXPECT_EQ(parseJsonTag("-"), "");
    EXPECT_EQ(parseJsonTag(",omitempty"), "");
    EXPECT_EQ(parseJsonTag(""), "");
}

// ---- crash safety -----------------------------------------------------------------------------

TEST_F(ConfigFiles, AWriterKilledAtAnyMomentLeavesAWholeFile) {
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = AGENT_CONFIG_WRITER;
        std::vector<char*> argv{program.data(), path.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char ready[6] = {};
        ASSERT_EQ(::read(out[0], ready, sizeof ready), 6);  // "ready\n": writing starts now
        ::close(out[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        if (!fnd::fileExists(path)) continue;
        auto read = readPlistConfigFromPath(path);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_TRUE(read->AgentID == 1 || read->AgentID == 2);
        EXPECT_EQ(read->Tags.size(), 20000u);
    }
}

}  // namespace
}  // namespace tarvelon::agent
