// The service's start-up in both forms and the log scrubbing, in a temporary root against the
// loopback test portal.

#include "agent/run/agent_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/host/host_info_test_support.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "agent/portal/portal.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;

constexpr const char* kAPIKey = "Key0123456789abcdef0123456789abc";

std::string readPlain(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeGzip(const std::string& path, const std::string& text) {
    gzFile file = gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    gzclose(file);
}

std::string readGzip(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    std::string text;
    char buffer[4096];
    for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    gzclose(file);
    return text;
}

class StartUp : public ::testing::Test {
protected:
    StartUp() {
        vlib::log::GlobalRedactWriter().SetSecrets({});
        testsupport::answerAsFixedMac(sources, runner, sleeper);
        std::filesystem::create_directories(agentDirectory());
        overrides.APIUrl = portal.agentAPIURL();
        overrides.AllowHttp = true;
        overrides.AccountKey = "acct0123456789abcdef0123456789ab";
        overrides.Tags = "lab";
    }
    ~StartUp() override { vlib::log::GlobalRedactWriter().SetSecrets({}); }

    std::vector<AgentOptions> options() {
        return {[this](RunningConfigT& config) {
            config.HostInfo.Sources = &sources;
            config.RequestSleeper = &sleeper;
            config.RegistrationSleeper = &sleeper;
        }};
    }
    InitializeHooks platform() {
        return {[]() -> gostd::Result<std::string> { return std::string("PLATFORM-UUID"); }};
    }

    testing::TempRoot root;
    testing::TestPortal portal;
    sysex::testsupport::LogLines log;
    vlib::command::FakeRunner runner;
    vlib::context::FakeSleeper sleeper;
    HostInfoSources sources;
    AgentConfigT overrides;
};

TEST_F(StartUp, BothFormsLoadMergeAndOnlyTheServiceRegistersOrStaysSilent) {
    struct Case {
        const char* name;
        bool service;
        bool file;
        bool warns;
        bool registers;
    };
    const Case cases[] = {
        {"tool, registered", false, true, false, false},
        {"tool, no file", false, false, true, false},
        {"service, registered", true, true, false, false},
        {"service, no file", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(configFile(""));
        portal.clearJournal();
        if (c.file) {
            AgentConfigT stored;
            stored.AgentID = 42;
            stored.APIKey = kAPIKey;
            stored.Debug = 1;
            stored.IntervalGetTask = 300;
            stored.AgentVersion = "0.1.0";
            ASSERT_TRUE(writePlistConfigToPath(stored, configFile("")));
        }
        portal.enqueue(Route::register_,
                       Reply(201, R"({"agent":{"id":7,"api_key":")" + std::string(kAPIKey) + R"("}})"));
        const auto before = log.entries().size();

        RunningConfigT config;
        initialize(config, c.service, overrides, options(), platform());

        const AgentConfigT current = config.Config();
        EXPECT_EQ(config.RootDir, agentDirectory());
        EXPECT_EQ(config.BinDir, std::filesystem::path(config.ExeName).parent_path().string());
        EXPECT_TRUE(std::filesystem::exists(config.ExeName));
        EXPECT_EQ(current.AgentVersion, "0.14.182");
        EXPECT_EQ(current.IntervalGetTask, c.file ? 300u : 600u);
        EXPECT_EQ(current.IntervalRunSurvey, 900u);
        EXPECT_EQ(current.IntervalCheckNuvo, 30u);
        EXPECT_EQ(current.Type, "full");
        EXPECT_GE(current.ForcedSurveyInterval, 92u);
        EXPECT_LE(current.ForcedSurveyInterval, 99u);
        EXPECT_EQ(current.Debug, 0u);
        EXPECT_EQ(current.Tags, "lab");
        EXPECT_EQ(current.APIUrl, portal.agentAPIURL());
        EXPECT_EQ(current.HostUniqueId, "PLATFORM-UUID");
        EXPECT_EQ(current.AgentID, c.file ? 42u : (c.registers ? 7u : 0u));
        EXPECT_EQ(current.HTTPUsername, std::to_string(current.AgentID));
        ASSERT_NE(config.Portal, nullptr);
        EXPECT_EQ(portal.journal(Route::register_).size(), c.registers ? 1u : 0u);

        const auto all = log.entries();
        const std::vector<std::string> entries(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_THAT(entries, Contains("info starting TarvelonAgent version 0.14.182"));
        if (c.warns) {
            EXPECT_THAT(entries, Contains(HasSubstr("warn unable to load agent config from plist")));
        } else {
            EXPECT_THAT(entries, Not(Contains(HasSubstr("unable to load agent config"))));
        }
    }
}

TEST_F(StartUp, ThePlatformIdentityFailureIsAWarningAndLeavesItEmpty) {
    RunningConfigT config;
    overrides.HostUniqueId = "from the command line";
    initialize(config, false, overrides, options(),
               {[]() -> gostd::Result<std::string> { return gostd::Unexpected(gostd::Error("no registry")); }});
    EXPECT_EQ(config.Config().HostUniqueId, "");
    EXPECT_THAT(log.entries(), Contains(HasSubstr("warn unable to get host unique id: no registry")));
}

TEST_F(StartUp, LogsAreScrubbedOnlyForAKeyOfThePortalsForm) {
    const std::string dir = agentDirectory();
    const std::string underRoot = dir.substr(root.path().size());
    const std::string line = std::string("{\"message\":\"key ") + kAPIKey + "\"}\n";
    root.writeFile(underRoot + "/TarvelonAgent.log", line);
    std::filesystem::create_directories(dir + "/old");
    writeGzip(dir + "/old/TarvelonAgent-2026-12-15T19-32-30.123.log.gz", line + line);
    root.writeFile(underRoot + "/notes.txt", line);
    ASSERT_EQ(::mkfifo((dir + "/pipe.log").c_str(), 0600), 0);  // fails, and the others go on
    root.writeFile(underRoot + "/z.log", line);

    for (const std::string& key : {std::string("short"), std::string(kAPIKey).replace(3, 1, "-")}) {
        AgentConfigT stored;
        stored.APIKey = key;
        ASSERT_TRUE(writePlistConfigToPath(stored, configFile("")));
        RunningConfigT config;
        initialize(config, false, overrides, options(), platform());
        EXPECT_EQ(readPlain(dir + "/TarvelonAgent.log"), line) << key;
    }

    AgentConfigT stored;
    stored.APIKey = kAPIKey;
    ASSERT_TRUE(writePlistConfigToPath(stored, configFile("")));
    RunningConfigT config;
    initialize(config, false, overrides, options(), platform());
    const std::string redacted = "{\"message\":\"key [REDACTED]\"}\n";
    EXPECT_EQ(readPlain(dir + "/TarvelonAgent.log"), redacted);
    EXPECT_EQ(readPlain(dir + "/z.log"), redacted);
    EXPECT_EQ(readGzip(dir + "/old/TarvelonAgent-2026-12-15T19-32-30.123.log.gz"), redacted + redacted);
    EXPECT_EQ(readPlain(dir + "/notes.txt"), line);
    EXPECT_THAT(log.entries(), Contains(HasSubstr("pipe.log")));
}

TEST_F(StartUp, AtMost128FilesOfEachKindAreScrubbed) {
    const std::string dir = agentDirectory();
    const std::string underRoot = dir.substr(root.path().size());
    const std::string line = std::string("key ") + kAPIKey + "\n";
    for (int i = 0; i < 130; ++i) {
        root.writeFile(underRoot + "/many/" + std::to_string(i) + ".log", line);
        writeGzip(dir + "/many/" + std::to_string(i) + ".log.gz", line);
    }
    RunningConfigT config;
    config.RootDir = dir;
    config.UpdateConfig([](AgentConfigT& current) { current.APIKey = kAPIKey; });
    scrubLogs(config);
    int plain = 0;
    int compressed = 0;
    for (int i = 0; i < 130; ++i) {
        plain += readPlain(dir + "/many/" + std::to_string(i) + ".log").find("[REDACTED]") != std::string::npos;
        compressed += readGzip(dir + "/many/" + std::to_string(i) + ".log.gz").find("[REDACTED]") != std::string::npos;
    }
    EXPECT_EQ(plain, 128);
    EXPECT_EQ(compressed, 128);
}

}  // namespace
}  // namespace tarvelon::agent
